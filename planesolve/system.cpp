/*
 * Keeps the System's registry of owned constraints and the parameter lookups derived from it,
 * along with the caller-facing adders, the bookkeeping for unknown parameters and copies of
 * diagnosis results. Each adder creates a constraint, sets its tag and driving flag through
 * addTagged and passes it to registerConstraint. registerConstraint records it in constraints,
 * constraintParams and paramConstraints and marks preparation stale. Reference values are
 * snapshots of the unknowns in their given order, so nothing is saved before setUnknownParameters
 * supplies them.
 */
#include "planesolve/system.h"

#include "planesolve/int_range.h"

namespace GCS {

System::System() = default;

// Constraints are deleted here because the System owns them; the caller's parameters and curves
// are left alone.
System::~System() { discardAll(); }

void System::discardAll() {
  unknowns.clear();
  unknownIndex.clear();
  dependentParams.clear();
  dependentGroups.clear();
  redundantConstraints.clear();
  conflictingTags.clear();
  redundantTags.clear();
  partiallyRedundantTags.clear();
  referenceValues.clear();
  unknownsSet = false;
  diagnosisValid = false;
  // The clusters borrow the constraints, so they are released before the loop below deletes those
  // constraints.
  discardClusters();
  for (Constraint* constraint : constraints) {
    delete constraint;
  }
  constraints.clear();
  constraintParams.clear();
  paramConstraints.clear();
}

void System::discardClusters() {
  // Clearing the clusters also marks preparation stale.
  prepared = false;
  drivingClusters.clear();
  otherClusters.clear();
}

int System::registerConstraint(Constraint* constraint) {
  // Any new constraint makes the built clusters stale. Only a constraint with a non-negative tag
  // also invalidates the diagnosis, so negatively tagged ones leave the last conflict and
  // redundancy lists readable.
  prepared = false;
  if (constraint->tag >= 0) {
    diagnosisValid = false;
  }
  // If push_back throws, the handler deletes the constraint and rethrows, so a failed registration
  // never leaks it.
  try {
    constraints.push_back(constraint);
  } catch (...) {
    // Not yet owned by the registry, so nobody else would delete it.
    delete constraint;
    throw;
  }
  // operator[] creates the entry. Both lookups take evalParams, the addresses the constraint
  // currently evaluates on. A parameter that one constraint lists twice puts that constraint into
  // its paramConstraints list twice.
  std::vector<double*>& refs = constraintParams[constraint];
  for (double* param : constraint->evalParams) {
    refs.push_back(param);
    paramConstraints[param].push_back(constraint);
  }
  // The index is the last position in constraints. checkedInt throws only after the constraint is
  // already recorded in every container.
  return checkedInt(constraints.size() - 1, "PlaneSolve constraint count exceeds int range");
}

namespace {

// Sets the caller's tag and driving flag, then hands the constraint over.
void addTagged(System& system, Constraint* constraint, int tag, bool driving) {
  // Tag and flag must be set before registration, because registerConstraint reads the tag to
  // decide whether the diagnosis goes stale.
  constraint->tag = tag;
  constraint->driving = driving;
  system.registerConstraint(constraint);
}

}  // namespace

void System::addCircleDiameter(const Circle& circle, double* diameter, int tag, bool driving) {
  // Ratio 0.5 makes the error the radius minus half the diameter; for example, radius 2 and
  // diameter 5 give -0.5.
  addTagged(*this, new ConstraintEqual(circle.radius, diameter, 0.5), tag, driving);
}

void System::addCircleRadius(const Circle& circle, double* radius, int tag, bool driving) {
  addTagged(*this, new ConstraintEqual(circle.radius, radius, 1.0), tag, driving);
}

void System::addCoordinateX(const PointRef& point, double* x, int tag, bool driving) {
  addTagged(*this, new ConstraintEqual(point.x, x, 1.0), tag, driving);
}

void System::addCoordinateY(const PointRef& point, double* y, int tag, bool driving) {
  addTagged(*this, new ConstraintEqual(point.y, y, 1.0), tag, driving);
}

void System::addLineAngle(const Line& l1, const Line& l2, double* angle, int tag, bool driving) {
  addTagged(*this, new ConstraintL2LAngle(l1, l2, angle), tag, driving);
}

void System::addPointAngle(const PointRef& p1, const PointRef& p2, double* angle, int tag,
                           bool driving) {
  addTagged(*this, new ConstraintP2PAngle(p1, p2, angle, 0.0), tag, driving);
}

void System::addCoincident(const PointRef& p1, const PointRef& p2, int tag, bool driving) {
  // Two equality constraints, one per coordinate, both carrying the same tag and driving flag.
  addTagged(*this, new ConstraintEqual(p1.x, p2.x, 1.0), tag, driving);
  addTagged(*this, new ConstraintEqual(p1.y, p2.y, 1.0), tag, driving);
}

void System::addPointDistance(const PointRef& p1, const PointRef& p2, double* distance, int tag,
                              bool driving) {
  addTagged(*this, new ConstraintP2PDistance(p1, p2, distance), tag, driving);
}

void System::addParallel(const Line& l1, const Line& l2, int tag, bool driving) {
  addTagged(*this, new ConstraintParallel(l1, l2), tag, driving);
}

void System::addPerpendicular(const Line& l1, const Line& l2, int tag, bool driving) {
  addTagged(*this, new ConstraintPerpendicular(l1, l2), tag, driving);
}

void System::setUnknownParameters(const std::vector<double*>& params) {
  // A later duplicate in params overwrites the earlier index, so a repeated address maps to its
  // last position.
  unknowns = params;
  unknownIndex.clear();
  for (std::size_t i = 0; i < unknowns.size(); ++i) {
    unknownIndex[unknowns[i]] = static_cast<int>(i);
  }
  unknownsSet = true;
}

void System::saveReferenceValues() {
  referenceValues.clear();
  // Values are stored in unknowns order, which is the order restoreReferenceValues writes them
  // back in.
  referenceValues.reserve(unknowns.size());
  for (double* param : unknowns) {
    referenceValues.push_back(*param);
  }
}

void System::restoreReferenceValues() {
  // A length mismatch, such as unknowns being replaced by a list of another size after saving,
  // skips the restore entirely. A list of equal length with different addresses still gets
  // written.
  if (referenceValues.size() != unknowns.size()) {
    return;
  }
  for (std::size_t i = 0; i < unknowns.size(); ++i) {
    *unknowns[i] = referenceValues[i];
  }
}

void System::copyConflictingTags(std::vector<int>& tags) const {
  // Tags come only from a current diagnosis; after an invalidating change the caller receives an
  // empty list instead of stale tags.
  if (diagnosisValid) {
    tags = conflictingTags;
  } else {
    tags.clear();
  }
}

void System::copyRedundantTags(std::vector<int>& tags) const {
  if (diagnosisValid) {
    tags = redundantTags;
  } else {
    tags.clear();
  }
}

}  // namespace GCS
