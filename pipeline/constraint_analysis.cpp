#include "pipeline/constraint_analysis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "planesolve/system.h"

namespace ravo {
namespace {

constexpr double kValueTolerance = 1e-9;
// The diagnosis holds dense matrices over the unknowns and factors them, in
// time that grows about as the cube of their number: 2000 unknowns take
// seconds, 5000 minutes and a gigabyte, 300000 would ask for hundreds of
// gigabytes. The service diagnoses some drawings while it holds its jobs
// lock, so the limit is what it can carry. The parts this system serves stay
// far below it (a plate with 600 holes is about 1800 unknowns).
constexpr std::size_t kMaxUnknowns = 2000;
constexpr double kDegreesToRadians = 0.017453292519943295;

std::atomic<std::uint64_t> analysisRuns{0};

// The solver holds the addresses of every member below, so adapters are
// created in place inside containers that never move their elements and are
// neither copied nor moved afterwards.
struct LineAdapter {
  const GraphEntity* entity = nullptr;
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  double x1_ref = 0.0;
  double y1_ref = 0.0;
  double direction = 0.0;  // radians, of the drawn line
  GCS::Line line;

  explicit LineAdapter(const GraphEntity& source) : entity(&source) {
    const auto& geometry = std::get<LineGeometry>(source.geometry);
    x1 = geometry.start.x;
    y1 = geometry.start.y;
    x2 = geometry.end.x;
    y2 = geometry.end.y;
    x1_ref = x1;
    y1_ref = y1;
    direction = std::atan2(y2 - y1, x2 - x1);
    line.p1 = GCS::PointRef{&x1, &y1};
    line.p2 = GCS::PointRef{&x2, &y2};
  }
  LineAdapter(const LineAdapter&) = delete;
  LineAdapter& operator=(const LineAdapter&) = delete;
};

// An arc takes part as its full circle; its angles play no part.
struct CircleAdapter {
  const GraphEntity* entity = nullptr;
  double cx = 0.0;
  double cy = 0.0;
  double r = 0.0;
  double cx_ref = 0.0;
  double cy_ref = 0.0;
  GCS::Circle circle;

  explicit CircleAdapter(const GraphEntity& source) : entity(&source) {
    if (source.type == EntityType::arc) {
      const auto& geometry = std::get<ArcGeometry>(source.geometry);
      cx = geometry.center.x;
      cy = geometry.center.y;
      r = geometry.radius;
    } else {
      const auto& geometry = std::get<CircleGeometry>(source.geometry);
      cx = geometry.center.x;
      cy = geometry.center.y;
      r = geometry.radius;
    }
    cx_ref = cx;
    cy_ref = cy;
    circle.center = GCS::PointRef{&cx, &cy};
    circle.radius = &r;
  }
  CircleAdapter(const CircleAdapter&) = delete;
  CircleAdapter& operator=(const CircleAdapter&) = delete;
};

// Union-find with path compression and union by rank; each set remembers its
// lowest index, so the representative does not depend on the union order.
class UnionFind {
 public:
  explicit UnionFind(std::size_t count) : parent_(count), rank_(count, 0), lowest_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      parent_[i] = i;
      lowest_[i] = i;
    }
  }

  std::size_t findRoot(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) {
      const std::size_t next = parent_[i];
      parent_[i] = root;
      i = next;
    }
    return root;
  }

  void join(std::size_t a, std::size_t b) {
    std::size_t ra = findRoot(a);
    std::size_t rb = findRoot(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) std::swap(ra, rb);
    parent_[rb] = ra;
    if (rank_[ra] == rank_[rb]) ++rank_[ra];
    lowest_[ra] = std::min(lowest_[ra], lowest_[rb]);
  }

  bool isRepresentative(std::size_t i) { return lowest_[findRoot(i)] == i; }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::size_t> rank_;
  std::vector<std::size_t> lowest_;
};

bool isRelation(ConstraintType type) {
  return type == ConstraintType::angle || type == ConstraintType::parallel ||
         type == ConstraintType::perpendicular;
}

std::string namedMissingDimension(const GraphEntity& entity) {
  switch (entity.type) {
    case EntityType::line:
      return entity.id + ".length";
    case EntityType::arc:
      return entity.id + ".radius";
    case EntityType::circle:
      return entity.id + ".diameter";
  }
  throw std::logic_error("Unknown DimensionGraph entity type");
}

bool isSameLinePair(const GraphConstraint& a, const GraphConstraint& b) {
  if (a.entity_ids.size() != 2 || b.entity_ids.size() != 2) return false;
  return (a.entity_ids[0] == b.entity_ids[0] && a.entity_ids[1] == b.entity_ids[1]) ||
         (a.entity_ids[0] == b.entity_ids[1] && a.entity_ids[1] == b.entity_ids[0]);
}

bool isLengthDimension(ConstraintType type) { return type == ConstraintType::distance; }

bool isRoundDimension(ConstraintType type) {
  return type == ConstraintType::diameter || type == ConstraintType::radius;
}

bool isSameEntityDimensionPair(const GraphConstraint& a, const GraphConstraint& b) {
  if (a.entity_ids.size() != 1 || b.entity_ids.size() != 1) return false;
  if (a.entity_ids[0] != b.entity_ids[0]) return false;
  return (isLengthDimension(a.type) && isLengthDimension(b.type)) ||
         (isRoundDimension(a.type) && isRoundDimension(b.type));
}

// A diameter is compared as the radius it implies.
double comparableValue(const GraphConstraint& constraint) {
  return constraint.type == ConstraintType::diameter ? constraint.value / 2.0 : constraint.value;
}

bool isValueConflict(const GraphConstraint& a, const GraphConstraint& b) {
  return isSameEntityDimensionPair(a, b) &&
         std::abs(comparableValue(a) - comparableValue(b)) > kValueTolerance;
}

std::vector<std::string> sortedUnique(std::set<std::string> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::vector<std::string> tagsToConstraintIds(const std::vector<int>& tags,
                                             const std::map<int, const GraphConstraint*>& byTag) {
  std::set<std::string> ids;
  for (int tag : tags) {
    const auto found = byTag.find(tag);
    if (found != byTag.end()) ids.insert(found->second->id);
  }
  return sortedUnique(std::move(ids));
}

// A relation that the solver blames stands for every relation between the
// same two lines: the solver picks among equivalent rows arbitrarily.
std::vector<std::string> expandRelationConflicts(const DimensionGraph& graph,
                                                 std::vector<std::string> ids) {
  if (ids.empty()) return ids;
  std::set<std::string> listed(ids.begin(), ids.end());
  for (const GraphConstraint& c : graph.constraints) {
    if (!listed.count(c.id) || !isRelation(c.type)) continue;
    for (const GraphConstraint& other : graph.constraints) {
      if (isRelation(other.type) && isSameLinePair(c, other)) listed.insert(other.id);
    }
  }
  return sortedUnique(std::move(listed));
}

std::vector<std::string> addValueConflictIds(const DimensionGraph& graph,
                                             std::vector<std::string> ids) {
  std::set<std::string> listed(ids.begin(), ids.end());
  const auto& constraints = graph.constraints;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    for (std::size_t j = i + 1; j < constraints.size(); ++j) {
      if (isValueConflict(constraints[i], constraints[j])) {
        listed.insert(constraints[i].id);
        listed.insert(constraints[j].id);
      }
    }
  }
  return sortedUnique(std::move(listed));
}

std::vector<std::vector<std::string>> findValueConflicts(const DimensionGraph& graph) {
  const auto& constraints = graph.constraints;
  UnionFind components(constraints.size());
  std::vector<bool> inPair(constraints.size(), false);
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    for (std::size_t j = i + 1; j < constraints.size(); ++j) {
      if (isValueConflict(constraints[i], constraints[j])) {
        components.join(i, j);
        inPair[i] = inPair[j] = true;
      }
    }
  }
  std::map<std::size_t, std::set<std::string>> byRoot;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (inPair[i]) byRoot[components.findRoot(i)].insert(constraints[i].id);
  }
  std::vector<std::vector<std::string>> groups;
  for (auto& [root, ids] : byRoot) groups.push_back(sortedUnique(std::move(ids)));
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return groups;
}

// As addEntities creates them: x1, y1, x2, y2 of a line; cx, cy, r of an
// arc or a circle.
std::size_t solverUnknownCount(const DimensionGraph& graph) {
  std::size_t count = 0;
  for (const GraphEntity& entity : graph.entities) {
    if (entity.type == EntityType::line) {
      count += 4;
    } else if (entity.type == EntityType::arc || entity.type == EntityType::circle) {
      count += 3;
    }
  }
  return count;
}

[[noreturn]] void refuse(const GraphConstraint& constraint, std::string_view what) {
  throw std::invalid_argument("Constraint '" + constraint.id + "' " + std::string(what));
}

// Everything one analysis builds; the System is declared last so that it is
// destroyed first, while the parameters it points to still exist.
class AnalysisModel {
 public:
  explicit AnalysisModel(const DimensionGraph& graph) : graph_(graph) {
    system_.logLevel = GCS::SolverLogLevel::Silent;
    addEntities();
    addFixings();
    addGraphConstraints();
  }

  ConstraintAnalysis analyse() {
    ConstraintAnalysis analysis;
    analysis.missing_dimensions = missingDimensions();

    system_.setUnknownParameters(unknowns_);
    system_.prepareSolve(GCS::SolverKind::DogLeg);
    analysis.degrees_of_freedom = system_.diagnosisValid ? system_.dof : -1;
    std::vector<int> conflictingTags;
    std::vector<int> redundantTags;
    system_.copyConflictingTags(conflictingTags);
    system_.copyRedundantTags(redundantTags);

    if (analysis.degrees_of_freedom < 0 && analysis.missing_dimensions.empty() &&
        conflictingTags.empty()) {
      throw std::runtime_error("PlaneSolve diagnosis failed without conflict evidence");
    }
    analysis.conflicting_constraints = addValueConflictIds(
        graph_, expandRelationConflicts(graph_, tagsToConstraintIds(conflictingTags, byTag_)));
    analysis.redundant_constraints = tagsToConstraintIds(redundantTags, byTag_);
    if (analysis.conflicting_constraints.empty() &&
        static_cast<std::int64_t>(analysis.degrees_of_freedom) !=
            static_cast<std::int64_t>(analysis.missing_dimensions.size())) {
      throw std::runtime_error(
          "PlaneSolve DOF count does not match Ravo's named dimensional unknowns");
    }
    analysis.conflict_groups = findValueConflicts(graph_);
    return analysis;
  }

 private:
  void addEntities() {
    for (const GraphEntity& entity : graph_.entities) {
      if (entity.type == EntityType::line) {
        LineAdapter& adapter = lines_.emplace_back(entity);
        lineIndex_.emplace(entity.id, lines_.size() - 1);
        unknowns_.insert(unknowns_.end(), {&adapter.x1, &adapter.y1, &adapter.x2, &adapter.y2});
      } else if (entity.type == EntityType::arc || entity.type == EntityType::circle) {
        CircleAdapter& adapter = circles_.emplace_back(entity);
        circleById_.emplace(entity.id, &adapter);
        unknowns_.insert(unknowns_.end(), {&adapter.cx, &adapter.cy, &adapter.r});
      }
    }
  }

  void addFixings() {
    // Direction groups: one line of each keeps its drawn direction.
    UnionFind groups(lines_.size());
    for (const GraphConstraint& c : graph_.constraints) {
      if (!isRelation(c.type) || c.entity_ids.size() != 2) continue;
      const auto a = lineIndex_.find(c.entity_ids[0]);
      const auto b = lineIndex_.find(c.entity_ids[1]);
      if (a != lineIndex_.end() && b != lineIndex_.end()) groups.join(a->second, b->second);
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      LineAdapter& l = lines_[i];
      system_.addCoordinateX(l.line.p1, &l.x1_ref, 0, true);
      system_.addCoordinateY(l.line.p1, &l.y1_ref, 0, true);
      if (groups.isRepresentative(i)) {
        system_.addPointAngle(l.line.p1, l.line.p2, &l.direction, 0, true);
      }
    }
    for (CircleAdapter& c : circles_) {
      system_.addCoordinateX(c.circle.center, &c.cx_ref, 0, true);
      system_.addCoordinateY(c.circle.center, &c.cy_ref, 0, true);
    }
  }

  LineAdapter& lineForConstraint(const std::string& entityId, const GraphConstraint& constraint) {
    const auto found = lineIndex_.find(entityId);
    if (found == lineIndex_.end()) refuse(constraint, "requires line entity '" + entityId + "'");
    return lines_[found->second];
  }

  CircleAdapter& circleForConstraint(const GraphConstraint& constraint) {
    const auto found = circleById_.find(constraint.entity_ids[0]);
    if (found == circleById_.end()) refuse(constraint, "requires a circle or arc");
    return *found->second;
  }

  void requireCount(const GraphConstraint& constraint, std::size_t count, std::string_view what) {
    if (constraint.entity_ids.size() != count) refuse(constraint, what);
  }

  void addGraphConstraints() {
    constexpr std::string_view kOneLine = "requires exactly one line in M2";
    constexpr std::string_view kOneCircle = "requires exactly one circle or arc in M2";
    for (std::size_t position = 0; position < graph_.constraints.size(); ++position) {
      if (position + 1 >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::overflow_error("DimensionGraph has too many constraints for PlaneSolve tags");
      }
      const int tag = static_cast<int>(position + 1);
      const GraphConstraint& c = graph_.constraints[position];
      byTag_.emplace(tag, &c);
      double* value = &values_.emplace_back(c.value);
      switch (c.type) {
        case ConstraintType::distance: {
          requireCount(c, 1, kOneLine);
          LineAdapter& l = lineForConstraint(c.entity_ids[0], c);
          system_.addPointDistance(l.line.p1, l.line.p2, value, tag, true);
          dimensioned_.insert(c.entity_ids[0]);
          break;
        }
        case ConstraintType::diameter:
          requireCount(c, 1, kOneCircle);
          system_.addCircleDiameter(circleForConstraint(c).circle, value, tag, true);
          dimensioned_.insert(c.entity_ids[0]);
          break;
        case ConstraintType::radius:
          requireCount(c, 1, kOneCircle);
          system_.addCircleRadius(circleForConstraint(c).circle, value, tag, true);
          dimensioned_.insert(c.entity_ids[0]);
          break;
        case ConstraintType::angle:
        case ConstraintType::parallel:
        case ConstraintType::perpendicular:
        case ConstraintType::coincident:
          addRelation(c, value, tag);
          break;
        case ConstraintType::symmetric:
          refuse(c, "uses unsupported M2 relation 'symmetric'");
      }
    }
  }

  // Relations name exactly two lines, looked up in the order given.
  void addRelation(const GraphConstraint& c, double* value, int tag) {
    requireCount(c, 2, "requires exactly two lines in M2");
    LineAdapter& a = lineForConstraint(c.entity_ids[0], c);
    LineAdapter& b = lineForConstraint(c.entity_ids[1], c);
    switch (c.type) {
      case ConstraintType::angle:
        *value *= kDegreesToRadians;
        system_.addLineAngle(a.line, b.line, value, tag, true);
        break;
      case ConstraintType::parallel:
        system_.addParallel(a.line, b.line, tag, true);
        break;
      case ConstraintType::perpendicular:
        system_.addPerpendicular(a.line, b.line, tag, true);
        break;
      default:
        addCoincidentEndpoints(c, a, b, tag);
        break;
    }
  }

  // Joins the two drawn endpoints that lie closest together; a tie between
  // the two closest pairs leaves no sound choice.
  void addCoincidentEndpoints(const GraphConstraint& c, LineAdapter& a, LineAdapter& b, int tag) {
    struct Pair {
      GCS::PointRef first;
      GCS::PointRef second;
      double distance;
    };
    const auto& ga = std::get<LineGeometry>(a.entity->geometry);
    const auto& gb = std::get<LineGeometry>(b.entity->geometry);
    auto gap = [](const Point2& p, const Point2& q) { return std::hypot(p.x - q.x, p.y - q.y); };
    std::array<Pair, 4> pairs{{
        {a.line.p1, b.line.p1, gap(ga.start, gb.start)},
        {a.line.p1, b.line.p2, gap(ga.start, gb.end)},
        {a.line.p2, b.line.p1, gap(ga.end, gb.start)},
        {a.line.p2, b.line.p2, gap(ga.end, gb.end)},
    }};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& x, const Pair& y) { return x.distance < y.distance; });
    if (pairs[1].distance - pairs[0].distance <= kValueTolerance) {
      refuse(c, "has ambiguous line endpoint selection");
    }
    system_.addCoincident(pairs[0].first, pairs[0].second, tag, true);
  }

  std::vector<std::string> missingDimensions() const {
    std::vector<std::string> missing;
    for (const GraphEntity& entity : graph_.entities) {
      if (!dimensioned_.count(entity.id)) missing.push_back(namedMissingDimension(entity));
    }
    std::sort(missing.begin(), missing.end());
    return missing;
  }

  const DimensionGraph& graph_;
  std::deque<LineAdapter> lines_;
  std::deque<CircleAdapter> circles_;
  std::deque<double> values_;  // one slot per graph constraint
  std::map<std::string, std::size_t> lineIndex_;
  std::map<std::string, CircleAdapter*> circleById_;
  std::map<int, const GraphConstraint*> byTag_;
  std::set<std::string> dimensioned_;
  std::vector<double*> unknowns_;
  GCS::System system_;
};

}  // namespace

ConstraintAnalysis analyzeConstraints(const DimensionGraph& graph) {
  analysisRuns.fetch_add(1, std::memory_order_relaxed);
  const std::size_t unknowns = solverUnknownCount(graph);
  if (unknowns > kMaxUnknowns) {
    throw std::invalid_argument("Drawing is too large to diagnose: " + std::to_string(unknowns) +
                                " unknowns, more than the " + std::to_string(kMaxUnknowns) +
                                " unknown limit");
  }
  AnalysisModel model(graph);
  return model.analyse();
}

std::uint64_t constraintAnalysisRuns() { return analysisRuns.load(std::memory_order_relaxed); }

}  // namespace ravo
