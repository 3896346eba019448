// Conflict and redundancy analysis: which of the linearly dependent
// constraints found by the diagnosis are merely superfluous (redundant) and
// which contradict each other (conflicting).

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>

#include "planesolve/solver_log.h"
#include "planesolve/system.h"

namespace GCS {

namespace {

// An entry of R whose magnitude is above this value counts as a dependency on that pivot column.
constexpr double kDependencyThreshold = 1e-10;

using Group = std::vector<Constraint*>;

const char* solverKindName(SolverKind kind) {
  switch (kind) {
    case SolverKind::BFGS:
      return "BFGS";
    case SolverKind::LevenbergMarquardt:
      return "LevenbergMarquardt";
    case SolverKind::DogLeg:
      return "DogLeg";
  }
  // This empty name is reached only for a value outside the three listed kinds.
  return "";
}

// One group per non-pivot column of R: the pivot columns it depends on, then
// the column itself. `perm` maps a column of R to a Jacobian row.
std::vector<Group> readGroups(const System& system, const Eigen::VectorXi& perm,
                              const std::map<int, int>& rowMap, const Eigen::MatrixXd& R,
                              int usedRows, int rank) {
  // A column of R maps through `perm` to a Jacobian row and through `rowMap` to an index into
  // system.constraints. `at` throws when a row has no mapping.
  auto constraintOfColumn = [&](Eigen::Index column) {
    return system.constraints[static_cast<std::size_t>(rowMap.at(perm[column]))];
  };
  std::vector<Group> groups;
  // The columns from rank to usedRows-1 are the dependent ones. For example, usedRows=5 and rank=3
  // give two groups.
  for (int j = rank; j < usedRows; ++j) {
    Group group;
    for (int i = 0; i < rank; ++i) {
      if (std::abs(R(i, j)) > kDependencyThreshold) {
        group.push_back(constraintOfColumn(i));
      }
    }
    group.push_back(constraintOfColumn(j));
    groups.push_back(std::move(group));
  }
  return groups;
}

// Picks, until every group is satisfied, the constraint that occurs in the
// most unsatisfied groups (ties: fewer rows sharing its tag, then the larger
// tag) together with every candidate sharing its tag. Tag 0 is never picked.
std::set<Constraint*> chooseByPopularity(const std::vector<Group>& groups,
                                         const std::map<int, int>& tagMultiplicity) {
  std::set<Constraint*> chosen;
  std::set<std::size_t> satisfied;
  // Each pass satisfies at least the groups of the picked constraint, so the loop ends. Groups
  // that hold only tag-0 constraints never become satisfied, but they do not keep the loop going.
  for (;;) {
    std::map<Constraint*, std::set<std::size_t>> occurrences;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (satisfied.count(g) != 0) {
        continue;
      }
      for (Constraint* constraint : groups[g]) {
        if (constraint->tag != 0) {
          occurrences[constraint].insert(g);
        }
      }
    }
    if (occurrences.empty()) {
      break;
    }
    auto multiplicity = [&](const Constraint* constraint) {
      auto found = tagMultiplicity.find(constraint->tag);
      return found == tagMultiplicity.end() ? 0 : found->second;
    };
    auto best = occurrences.begin();
    // Candidates come in pointer order. On a full tie the earlier one stays, which makes no
    // difference, because every holder of the winning tag is chosen.
    for (auto it = std::next(occurrences.begin()); it != occurrences.end(); ++it) {
      const std::size_t count = it->second.size();
      const std::size_t bestCount = best->second.size();
      if (count != bestCount) {
        if (count > bestCount) {
          best = it;
        }
        continue;
      }
      const int m = multiplicity(it->first);
      const int bestM = multiplicity(best->first);
      if (m != bestM) {
        if (m < bestM) {
          best = it;
        }
        continue;
      }
      if (it->first->tag > best->first->tag) {
        best = it;
      }
    }
    const int bestTag = best->first->tag;
    // For example, with groups {A(1),B(2)} and {B(2),C(3)}, B occurs in both groups, is picked,
    // and satisfies both, so chosen={B}.
    for (const auto& [constraint, groupNumbers] : occurrences) {
      if (constraint->tag == bestTag) {
        chosen.insert(constraint);
        satisfied.insert(groupNumbers.begin(), groupNumbers.end());
      }
    }
  }
  return chosen;
}

std::vector<int> sortedUnique(std::vector<int> tags) {
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

void analyse(System& system, SolverKind kind, const Eigen::VectorXi& perm,
             const std::map<int, int>& rowMap, const std::map<int, int>& tagMultiplicity,
             const std::vector<double*>& params, Eigen::MatrixXd& R, int usedRows, int rank,
             int& correctedCount) {
  const bool logAll = system.logLevel == SolverLogLevel::All;
  const bool logSummary = system.logLevel == SolverLogLevel::Redundancy || logAll;

  System::clearAbovePivots(R, rank);
  std::vector<Group> groups = readGroups(system, perm, rowMap, R, usedRows, rank);
  if (logAll) {
    system.logConstraintGroups("Analysing groups of constraints of special interest", groups);
  }

  const std::set<Constraint*> chosen = chooseByPopularity(groups, tagMultiplicity);
  if (logAll) {
    system.logConstraintSet("Chosen redundants", chosen);
  }

  // Non-driving constraints never enter this solve, and chosen ones are left out, to test whether
  // the rest still converge.
  std::vector<Constraint*> solveList;
  for (Constraint* constraint : system.constraints) {
    if (constraint->driving && chosen.count(constraint) == 0) {
      solveList.push_back(constraint);
    }
  }

  int count = usedRows;
  {
    // This cluster has no aliases, and it is destroyed before the conflict lists are built.
    SolveCluster cluster(solveList, params);
    SolveOutcome outcome = SolveOutcome::Failed;
    switch (kind) {
      case SolverKind::BFGS:
        // Passing `true` makes each solver use its *Redundant tolerances and caps.
        outcome = system.solveBfgs(&cluster, true);
        break;
      case SolverKind::LevenbergMarquardt:
        outcome = system.solveLevenbergMarquardt(&cluster, true);
        break;
      case SolverKind::DogLeg:
        outcome = system.solveDogLeg(&cluster, true);
        break;
    }
    if (logSummary) {
      logToStderr("PlaneSolve::RedundantSolving-%s-\n", solverKindName(kind));
    }

    // A chosen constraint counts as redundant when the solution of the others already meets it.
    // For example, an error of 1e-6 counts whenever convergenceRedundant exceeds 1e-12.
    if (outcome == SolveOutcome::Success) {
      // The caller's parameters hold the solution only until the saved
      // values are put back below.
      cluster.writeSolutionBack();
      for (Constraint* constraint : chosen) {
        const double error = constraint->errorValue();
        if (error * error < system.convergenceRedundant) {
          system.redundantConstraints.insert(constraint);
        }
      }
      // The caller's parameters go back to their saved values here. Only the redundancy verdict
      // outlives the trial solve.
      system.restoreReferenceValues();
      if (logSummary) {
        logToStderr("PlaneSolve redundant solving: %zu redundants\n",
                    system.redundantConstraints.size());
      }

      std::vector<Group> kept;
      // Groups are walked from last to first, so `kept` ends up in reverse order. Each group that
      // holds a redundant constraint is dropped and lowers the count by one, so usedRows=5 with
      // two dropped groups gives 3.
      for (std::size_t g = groups.size(); g-- > 0;) {
        const Group& group = groups[g];
        auto redundant = std::find_if(group.begin(), group.end(), [&](Constraint* constraint) {
          return system.redundantConstraints.count(constraint) != 0;
        });
        if (redundant == group.end()) {
          kept.push_back(group);
          continue;
        }
        --count;
        if (logAll) {
          logToStderr("(Partially) Redundant, Group %zu, index %td, Tag: %d\n", g,
                      redundant - group.begin(), (*redundant)->tag);
        }
      }
      groups = std::move(kept);
    }
  }

  // When the solve fails, every group is still present here, so every nonzero tag in them is
  // reported as conflicting.
  std::vector<int> conflicting;
  for (const Group& group : groups) {
    for (Constraint* constraint : group) {
      if (constraint->tag != 0) {
        conflicting.push_back(constraint->tag);
      }
    }
  }
  system.conflictingTags = sortedUnique(std::move(conflicting));

  // A tag is redundant only when every constraint carrying it is.
  std::map<int, std::size_t> carriers;
  for (Constraint* constraint : system.constraints) {
    ++carriers[constraint->tag];
  }
  std::map<int, std::size_t> redundantCarriers;
  for (Constraint* constraint : system.redundantConstraints) {
    ++redundantCarriers[constraint->tag];
  }
  std::vector<int> redundant;
  std::vector<int> partial;
  for (const auto& [tag, number] : redundantCarriers) {
    (number == carriers[tag] ? redundant : partial).push_back(tag);
  }
  system.redundantTags = std::move(redundant);
  system.partiallyRedundantTags = std::move(partial);

  // The count is usedRows minus the groups explained by redundancy. It equals usedRows when the
  // solve failed.
  correctedCount = count;
}

}  // namespace

void System::analyseConflictsAndRedundancy(SolverKind kind, const DenseQR& qr,
                                           const std::map<int, int>& rowMap,
                                           const std::map<int, int>& tagMultiplicity,
                                           const std::vector<double*>& params, Eigen::MatrixXd& R,
                                           int usedRows, int rank, int& correctedCount) {
  // Both overloads pass only the column permutation of their decomposition to the shared analysis.
  analyse(*this, kind, qr.colsPermutation().indices(), rowMap, tagMultiplicity, params, R, usedRows,
          rank, correctedCount);
}

void System::analyseConflictsAndRedundancy(SolverKind kind, const SparseQR& qr,
                                           const std::map<int, int>& rowMap,
                                           const std::map<int, int>& tagMultiplicity,
                                           const std::vector<double*>& params, Eigen::MatrixXd& R,
                                           int usedRows, int rank, int& correctedCount) {
  analyse(*this, kind, qr.colsPermutation().indices(), rowMap, tagMultiplicity, params, R, usedRows,
          rank, correctedCount);
}

// This prints nothing below the All level. Each group is printed as its constraints' tags in group
// order.
void System::logConstraintGroups(const std::string& title,
                                 const std::vector<std::vector<Constraint*>>& groups) const {
  if (logLevel != SolverLogLevel::All) {
    return;
  }
  std::ostringstream text;
  text << title << ":\n";
  for (const auto& group : groups) {
    text << '[';
    for (const Constraint* constraint : group) {
      text << constraint->tag << ' ';
    }
    text << "]\n";
  }
  solverLog().write(text.str());
}

void System::logConstraintSet(const std::string& title, const std::set<Constraint*>& set) const {
  if (logLevel != SolverLogLevel::All) {
    return;
  }
  std::ostringstream text;
  text << title << ": [";
  // Tags are printed in the set's pointer order, not sorted by tag.
  for (const Constraint* constraint : set) {
    text << constraint->tag << ' ';
  }
  text << "]\n";
  solverLog().write(text.str());
}

}  // namespace GCS
