// Solve preparation: diagnosis when none is current, then the split into
// independent components with their solve clusters.

#include <cstddef>

#include "planesolve/int_range.h"
#include "planesolve/system.h"

namespace GCS {

namespace {

// This message is used for the std::overflow_error thrown when the node count does not fit in an
// int.
constexpr const char* kComponentRange = "PlaneSolve component count exceeds int range";

}  // namespace

// `prepared` stays false when no unknowns are set or when a needed diagnosis does not produce a
// valid result. The reference values are saved before any diagnosis runs.
void System::prepareSolve(SolverKind kind) {
  prepared = false;
  if (!unknownsSet) {
    return;
  }
  saveReferenceValues();
  if (!diagnosisValid) {
    runDiagnosis(kind);
    if (!diagnosisValid) {
      return;
    }
  }

  std::vector<Constraint*> working;
  for (Constraint* constraint : constraints) {
    // Constraints the diagnosis marked redundant take no part in the graph or in any cluster.
    if (redundantConstraints.count(constraint) == 0) {
      working.push_back(constraint);
    }
  }

  // Node i is the i-th unknown, node P + k the k-th working constraint. The
  // range is checked before any node number is formed.
  const std::size_t paramCount = unknowns.size();
  const int nodeCount = checkedInt(paramCount + working.size(), kComponentRange);
  // This cast cannot overflow, because paramCount ≤ nodeCount and nodeCount has already passed
  // checkedInt.
  const int P = static_cast<int>(paramCount);
  std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(nodeCount));
  for (std::size_t k = 0; k < working.size(); ++k) {
    const int node = P + static_cast<int>(k);
    // `at` throws std::out_of_range for a constraint that has no entry. Parameters that are not
    // unknowns are skipped, so two constraints that share only such a parameter stay in separate
    // components.
    for (double* param : constraintParams.at(working[k])) {
      auto found = unknownIndex.find(param);
      if (found == unknownIndex.end()) {
        continue;
      }
      neighbours[static_cast<std::size_t>(node)].push_back(found->second);
      neighbours[static_cast<std::size_t>(found->second)].push_back(node);
    }
  }
  std::vector<int> labels;
  // An empty graph yields zero components and leaves `labels` empty.
  const int count = nodeCount > 0 ? labelComponents(neighbours, labels) : 0;
  auto labelOf = [&](int node) {
    return static_cast<std::size_t>(labels[static_cast<std::size_t>(node)]);
  };

  // Parameters tied by an equality share one working value: the first
  // parameter's class absorbs the second's.
  std::vector<double*> merged = unknowns;
  std::set<Constraint*> mergedEqualities;
  for (Constraint* constraint : working) {
    // Negative tags and every kind other than Equal are left unmerged. Params 0 and 1 of the
    // equality are the pair it ties.
    if (constraint->tag < 0 || constraint->kind() != ConstraintKind::Equal) {
      continue;
    }
    auto first = unknownIndex.find(constraint->params[0]);
    auto second = unknownIndex.find(constraint->params[1]);
    if (first == unknownIndex.end() || second == unknownIndex.end()) {
      continue;
    }
    mergedEqualities.insert(constraint);
    // Both classes are read before the loop rewrites entries. For example, with unknowns a,b,c,
    // Equal(a,b) followed by Equal(b,c) maps c to a and then b to a.
    double* absorbed = merged[static_cast<std::size_t>(second->second)];
    double* representative = merged[static_cast<std::size_t>(first->second)];
    for (double*& entry : merged) {
      if (entry == absorbed) {
        entry = representative;
      }
    }
  }

  const std::size_t components = static_cast<std::size_t>(count);
  componentAliases.assign(components, {});
  for (std::size_t i = 0; i < paramCount; ++i) {
    if (merged[i] != unknowns[i]) {
      // The equality is itself a graph node joining both parameters, so an alias and its
      // representative always share a label.
      componentAliases[labelOf(static_cast<int>(i))][unknowns[i]] = merged[i];
    }
  }
  componentConstraints.assign(components, {});
  for (std::size_t k = 0; k < working.size(); ++k) {
    // Merged equalities are dropped from the clusters, because sharing one working value already
    // satisfies them.
    if (mergedEqualities.count(working[k]) == 0) {
      componentConstraints[labelOf(P + static_cast<int>(k))].push_back(working[k]);
    }
  }
  componentParams.assign(components, {});
  for (std::size_t i = 0; i < paramCount; ++i) {
    componentParams[labelOf(static_cast<int>(i))].push_back(unknowns[i]);
  }

  discardClusters();
  drivingClusters.resize(components);
  otherClusters.resize(components);
  for (std::size_t c = 0; c < components; ++c) {
    std::vector<Constraint*> drivingList;
    std::vector<Constraint*> otherList;
    for (Constraint* constraint : componentConstraints[c]) {
      (constraint->tag >= 0 && constraint->driving ? drivingList : otherList).push_back(constraint);
    }
    if (!drivingList.empty()) {
      drivingClusters[c] =
          std::make_unique<SolveCluster>(drivingList, componentParams[c], componentAliases[c]);
    }
    if (!otherList.empty()) {
      otherClusters[c] =
          std::make_unique<SolveCluster>(otherList, componentParams[c], componentAliases[c]);
    }
  }
  prepared = true;
}

// Labels nodes with an explicit stack rather than recursion, numbering components in order of
// their lowest node. For example, two unknowns and one constraint touching unknown 0 give labels
// 0→0, 2→0 and 1→1, which is a count of 2.
int System::labelComponents(const std::vector<std::vector<int>>& neighbours,
                            std::vector<int>& labels) {
  const int nodes = checkedInt(neighbours.size(), kComponentRange);
  labels.assign(static_cast<std::size_t>(nodes), -1);
  int count = 0;
  std::vector<int> stack;
  for (int v = 0; v < nodes; ++v) {
    if (labels[static_cast<std::size_t>(v)] >= 0) {
      continue;
    }
    labels[static_cast<std::size_t>(v)] = count;
    stack.push_back(v);
    while (!stack.empty()) {
      const int u = stack.back();
      stack.pop_back();
      for (int w : neighbours[static_cast<std::size_t>(u)]) {
        if (labels[static_cast<std::size_t>(w)] < 0) {
          labels[static_cast<std::size_t>(w)] = count;
          stack.push_back(w);
        }
      }
    }
    ++count;
  }
  return count;
}

}  // namespace GCS
