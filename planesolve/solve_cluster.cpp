/*
 * SolveCluster copies the caller's parameters into one contiguous vector of working values, with
 * merged parameters sharing a slot, and points its constraints at those slots. A solver calls
 * useWorkingValues, then repeatedly reads or writes the vector and evaluates residuals and
 * Jacobians, and ends with useOriginalValues. writeSolutionBack copies the result to the caller's
 * parameters. Every address map refers into `values`, so that vector must never be resized after
 * it is built.
 */
#include "planesolve/solve_cluster.h"

#include <cmath>
#include <set>

namespace GCS {

SolveCluster::SolveCluster(const std::vector<Constraint*>& constraintList,
                           const std::vector<double*>& params)
    : clusterConstraints(constraintList) {
  buildWorkingSet(params, {});
}

SolveCluster::SolveCluster(const std::vector<Constraint*>& constraintList,
                           const std::vector<double*>& params,
                           const std::map<double*, double*>& aliases)
    : clusterConstraints(constraintList) {
  buildWorkingSet(params, aliases);
}

void SolveCluster::buildWorkingSet(const std::vector<double*>& params,
                                   const std::map<double*, double*>& aliases) {
  csize = static_cast<int>(clusterConstraints.size());

  std::set<double*> used;
  for (Constraint* constraint : clusterConstraints) {
    constraint->useOriginalValues();
    used.insert(constraint->evalParams.begin(), constraint->evalParams.end());
  }
  // Only parameters that some constraint evaluates get a slot. Because `candidates` is a set,
  // slots are assigned in address order.
  std::set<double*> candidates;
  for (double* param : params) {
    if (used.count(param) != 0) {
      candidates.insert(param);
    }
  }

  // Working index of every caller parameter; a merged parameter shares the
  // index of the parameter that stands for it.
  std::map<double*, std::size_t> index;
  // The first lookup of an address appends it and assigns the next index. Later lookups return the
  // same index.
  auto indexOf = [&](double* param) {
    auto [entry, inserted] = index.emplace(param, clusterParams.size());
    if (inserted) {
      clusterParams.push_back(param);
    }
    return entry->second;
  };
  for (double* param : candidates) {
    auto alias = aliases.find(param);
    if (alias != aliases.end()) {
      // An aliased parameter takes its representative's index, and the representative receives a
      // slot even if it is not a candidate itself.
      index[param] = indexOf(alias->second);
    } else {
      indexOf(param);
    }
  }

  xsize = static_cast<int>(clusterParams.size());
  values.assign(clusterParams.size(), 0.0);
  for (std::size_t i = 0; i < clusterParams.size(); ++i) {
    // Each slot starts from its representative's current value.
    values[i] = *clusterParams[i];
  }
  for (const auto& [param, i] : index) {
    // Every caller address, including each alias and representative, maps to a slot. This is why
    // the `at` in computeJacobian finds every entry of clusterParams.
    workingRef[param] = &values[i];
  }

  for (Constraint* constraint : clusterConstraints) {
    std::set<double*> working;
    for (double* param : constraint->evalParams) {
      auto entry = workingRef.find(param);
      if (entry != workingRef.end()) {
        working.insert(entry->second);
      }
    }
    // Working addresses are collected in a set, so two merged parameters of one constraint
    // collapse into a single entry.
    constraintWorking[constraint] = std::vector<double*>(working.begin(), working.end());
    for (double* ref : working) {
      workingConstraints[ref].push_back(constraint);
    }
  }
}

// Merged parameters share one slot, and the copy runs in address order, so the slot ends with the
// value of whichever caller address sorts last.
void SolveCluster::useWorkingValues() {
  for (const auto& [param, working] : workingRef) {
    *working = *param;
  }
  for (Constraint* constraint : clusterConstraints) {
    constraint->useOriginalValues();
    constraint->useWorkingValues(workingRef);
  }
}

void SolveCluster::useOriginalValues() {
  for (Constraint* constraint : clusterConstraints) {
    constraint->useOriginalValues();
  }
}

// Every caller parameter in a merged class receives the same shared value, so the merged
// equalities hold exactly.
void SolveCluster::writeSolutionBack() {
  for (const auto& [param, working] : workingRef) {
    *param = *working;
  }
}

void SolveCluster::readValues(Eigen::VectorXd& x) const {
  if (x.size() != xsize) {
    x.resize(xsize);
  }
  for (int i = 0; i < xsize; ++i) {
    x[i] = values[i];
  }
}

void SolveCluster::writeValues(const Eigen::VectorXd& x) {
  for (int i = 0; i < xsize; ++i) {
    values[i] = x[i];
  }
}

// The result is csize × xsize, where entry (i,j) is constraint i's derivative with respect to the
// j-th working slot.
void SolveCluster::computeJacobian(Eigen::MatrixXd& jacobian) {
  const auto columns = static_cast<Eigen::Index>(clusterParams.size());
  jacobian.setZero(csize, columns);
  for (int i = 0; i < csize; ++i) {
    for (Eigen::Index j = 0; j < columns; ++j) {
      jacobian(i, j) = clusterConstraints[i]->partialDerivative(workingRef.at(clusterParams[j]));
    }
  }
}

void SolveCluster::computeResidualAndError(Eigen::VectorXd& r, double& error) {
  computeResidual(r);
  error = 0.5 * r.squaredNorm();
}

// `g` must already have xsize entries, because setZero does not resize it. Entry i sums error ×
// ∂error/∂xᵢ over the constraints using slot i, which is the gradient of half the squared error.
void SolveCluster::computeGradient(Eigen::VectorXd& g) {
  g.setZero();
  for (std::size_t i = 0; i < clusterParams.size(); ++i) {
    auto entry = workingRef.find(clusterParams[i]);
    if (entry == workingRef.end()) {
      continue;
    }
    double* working = entry->second;
    auto dependents = workingConstraints.find(working);
    if (dependents == workingConstraints.end()) {
      continue;
    }
    for (Constraint* constraint : dependents->second) {
      g[static_cast<Eigen::Index>(i)] +=
          constraint->errorValue() * constraint->partialDerivative(working);
    }
  }
}

void SolveCluster::computeResidual(Eigen::VectorXd& r) {
  for (int i = 0; i < csize; ++i) {
    // `r` must already hold csize entries, because it is not resized here.
    r[i] = clusterConstraints[i]->errorValue();
  }
}

double SolveCluster::halfSquaredError() {
  double sum = 0.0;
  for (Constraint* constraint : clusterConstraints) {
    const double error = constraint->errorValue();
    sum += error * error;
  }
  return 0.5 * sum;
}

// The direction is keyed by working slot. The limit starts at 1e10, and each constraint in turn
// may lower it.
double SolveCluster::stepLimit(const Eigen::VectorXd& direction) {
  StepDirection components;
  for (std::size_t i = 0; i < clusterParams.size(); ++i) {
    auto entry = workingRef.find(clusterParams[i]);
    if (entry != workingRef.end()) {
      components[entry->second] = direction[static_cast<Eigen::Index>(i)];
    }
  }
  double limit = 1e10;
  for (Constraint* constraint : clusterConstraints) {
    limit = constraint->limitStep(components, limit);
  }
  return limit;
}

// Brackets a falling error by halving from 1 while f(a1) > f0, or doubling while the error keeps
// falling and a2 is below the limit. It then fits a quadratic through f0, f(a1) and f(a2=2a1).
double searchStepLength(SolveCluster& cluster, const Eigen::VectorXd& direction) {
  Eigen::VectorXd x0;
  cluster.readValues(x0);
  auto errorAt = [&](double a) {
    cluster.writeValues(x0 + a * direction);
    return cluster.halfSquaredError();
  };

  const double limit = cluster.stepLimit(direction);
  const double f0 = cluster.halfSquaredError();
  double a1 = 1.0;
  double f1 = errorAt(a1);
  double a2 = 2.0;
  double f2 = errorAt(a2);
  for (;;) {
    if (f1 > f0) {
      a2 = a1;
      f2 = f1;
      a1 = a1 / 2.0;
      f1 = errorAt(a1);
    } else if (f1 <= f2) {
      break;
    } else if (a2 >= limit) {
      break;
    } else {
      a1 = a2;
      f1 = f2;
      a2 = 2.0 * a2;
      f2 = errorAt(a2);
    }
  }

  // Step estimate from the three samples. The divisor is 3, not the 2 of the
  // parabola's vertex, so the estimate stops short of the vertex.
  double aStar = a1 + a1 * (f0 - f2) / (3.0 * (f0 - 2.0 * f1 + f2));
  // Estimates outside (0, a2), including an infinity from a zero denominator, fall back to a1.
  if (aStar >= a2 || aStar <= 0.0) {
    aStar = a1;
  }
  double a = std::min(limit, aStar);
  // A NaN estimate makes std::min return the limit, so the estimate is tested separately. A NaN
  // then gives a step of 0, which puts x0 back.
  if (std::isnan(a) || std::isnan(aStar)) {
    a = 0.0;
  }
  // The cluster's values are left at the chosen point, not at the last point sampled.
  cluster.writeValues(x0 + a * direction);
  return a;
}

}  // namespace GCS
