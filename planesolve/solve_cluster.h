#pragma once
// The working set a solver runs on: constraints, the parameters it may vary
// and private working copies of those parameters.
//
// Solvers change only the working copies; the caller's parameters change only
// through writeSolutionBack. The constraints are borrowed (the System owns
// them). The working values never move after construction, because the
// constraints are pointed at them while a solver runs; a cluster therefore
// cannot be copied or moved. While a solver runs (between useWorkingValues
// and useOriginalValues) the cluster's constraints evaluate on the working
// values; at every other time they evaluate on the caller's parameters.

#include <Eigen/Dense>
#include <map>
#include <vector>

#include "planesolve/constraints.h"

namespace GCS {

class SolveCluster {
 public:
  SolveCluster(const std::vector<Constraint*>& constraintList, const std::vector<double*>& params);
  // `aliases` maps a parameter to the parameter that stands for it; both then
  // share one working value.
  SolveCluster(const std::vector<Constraint*>& constraintList, const std::vector<double*>& params,
               const std::map<double*, double*>& aliases);
  SolveCluster(const SolveCluster&) = delete;
  SolveCluster& operator=(const SolveCluster&) = delete;
  ~SolveCluster() = default;

  // Working values take the caller's current values and the constraints are
  // pointed at the working values.
  void useWorkingValues();
  // The constraints evaluate on the caller's parameters again.
  void useOriginalValues();
  // Each caller parameter with a working value takes that value.
  void writeSolutionBack();

  // Resizes x to xsize only when its size differs.
  void readValues(Eigen::VectorXd& x) const;
  void writeValues(const Eigen::VectorXd& x);

  // csize x clusterParams.size(); entry (i, j) is the derivative of
  // constraint i with respect to the working value of parameter j.
  void computeJacobian(Eigen::MatrixXd& jacobian);
  // r must already hold csize entries; error is half the sum of squares.
  void computeResidualAndError(Eigen::VectorXd& r, double& error);
  // Gradient of half the squared error; g must hold xsize entries.
  void computeGradient(Eigen::VectorXd& g);
  // r must hold csize entries.
  void computeResidual(Eigen::VectorXd& r);
  double halfSquaredError();
  // The smallest limit the constraints allow for a step along `direction`,
  // starting from 1e10.
  double stepLimit(const Eigen::VectorXd& direction);

  int xsize = 0;
  int csize = 0;
  std::vector<Constraint*> clusterConstraints;
  // Caller parameters that own a working value, in working order.
  std::vector<double*> clusterParams;
  // Caller parameter -> its working value (merged parameters share one).
  std::map<double*, double*> workingRef;
  // Sized once by the constructor and never resized: `workingRef` and the
  // constraints' evaluation addresses point into it.
  std::vector<double> values;
  // Distinct working addresses each constraint depends on, ascending.
  std::map<Constraint*, std::vector<double*>> constraintWorking;
  // Constraints that depend on each working address, in list order.
  std::map<double*, std::vector<Constraint*>> workingConstraints;

 private:
  void buildWorkingSet(const std::vector<double*>& params,
                       const std::map<double*, double*>& aliases);
};

// Line search along `direction` from the current working values; leaves the
// working values at the chosen point and returns the step length used.
double searchStepLength(SolveCluster& cluster, const Eigen::VectorXd& direction);

}  // namespace GCS
