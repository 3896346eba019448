#pragma once
// GCS::System: the one object through which a caller uses the solver.
//
// Ownership: the caller owns every parameter (a double identified by its
// address) and every curve, and must keep them at fixed addresses while the
// System lives. The System owns the constraints its adders create and the
// solve clusters its preparation builds; it hands results out as copies.
// Every map and set keyed by parameters or constraints is ordered by address.
//
// Threads: a System is used by one thread at a time and has no locks. The
// only other thread that touches it is the diagnosis's dependent-parameter
// task, which writes only `dependentParams` and `dependentGroups` and has
// ended before prepareSolve returns.

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "planesolve/constraints.h"
#include "planesolve/geometry.h"
#include "planesolve/solve_cluster.h"

namespace GCS {

enum class SolverKind : int { BFGS = 0, LevenbergMarquardt = 1, DogLeg = 2 };
enum class QrMethod : int { DenseQR = 0, EigenSparseQR = 1 };
enum class GaussStepMethod : int { FullPivLU = 0, LeastNormFullPivLU = 1, LeastNormLdlt = 2 };
// Result of the three solvers; Converged comes only from BFGS.
enum class SolveOutcome : int { Success = 0, Converged = 1, Failed = 2 };
// Silent writes nothing; Redundancy the redundancy-solving summaries; All
// additionally every QR summary, group listing, solver header, iteration and
// stop code.
enum class SolverLogLevel : int { Silent = 0, Redundancy = 1, All = 2 };

using DenseQR = Eigen::FullPivHouseholderQR<Eigen::MatrixXd>;
using SparseJacobian = Eigen::SparseMatrix<double>;
using SparseQR = Eigen::SparseQR<SparseJacobian, Eigen::COLAMDOrdering<int>>;

class System {
 public:
  System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  ~System();

  // Empties every container and deletes every constraint and cluster; only
  // the destructor calls it.
  void discardAll();
  void discardClusters();

  // Takes ownership of `constraint` and returns its index. Throws
  // std::overflow_error when the index does not fit in an int; the
  // constraint stays registered and owned.
  int registerConstraint(Constraint* constraint);

  // Typed adders: each creates one constraint (two for addCoincident) with
  // the given tag and driving flag and registers it.
  void addCircleDiameter(const Circle& circle, double* diameter, int tag, bool driving);
  void addCircleRadius(const Circle& circle, double* radius, int tag, bool driving);
  void addCoordinateX(const PointRef& point, double* x, int tag, bool driving);
  void addCoordinateY(const PointRef& point, double* y, int tag, bool driving);
  void addLineAngle(const Line& l1, const Line& l2, double* angle, int tag, bool driving);
  void addPointAngle(const PointRef& p1, const PointRef& p2, double* angle, int tag, bool driving);
  void addCoincident(const PointRef& p1, const PointRef& p2, int tag, bool driving);
  void addPointDistance(const PointRef& p1, const PointRef& p2, double* distance, int tag,
                        bool driving);
  void addParallel(const Line& l1, const Line& l2, int tag, bool driving);
  void addPerpendicular(const Line& l1, const Line& l2, int tag, bool driving);

  void setUnknownParameters(const std::vector<double*>& params);
  void saveReferenceValues();
  // Writes nothing unless `referenceValues` matches `unknowns` in length.
  void restoreReferenceValues();

  // Diagnosis when none is current, then components and clusters.
  void prepareSolve(SolverKind kind);
  // Returns and stores `dof`; only prepareSolve calls it.
  int runDiagnosis(SolverKind kind);

  // Copies of the last valid diagnosis's tags; empty when it is not valid.
  void copyConflictingTags(std::vector<int>& tags) const;
  void copyRedundantTags(std::vector<int>& tags) const;

  // Solvers over a cluster's working values; the caller's parameters are
  // never written.
  SolveOutcome solveDogLeg(SolveCluster* cluster, bool redundancyMode);
  SolveOutcome solveBfgs(SolveCluster* cluster, bool redundancyMode);
  SolveOutcome solveLevenbergMarquardt(SolveCluster* cluster, bool redundancyMode);

  // Diagnosis steps. `rowMap` maps a Jacobian row to the index of its
  // constraint in `constraints`; `tagMultiplicity` maps a tag to the number
  // of used rows carrying it, minus one.
  void buildReducedJacobian(Eigen::MatrixXd& jacobian, std::map<int, int>& rowMap,
                            std::map<int, int>& tagMultiplicity);
  void decomposeDense(const Eigen::MatrixXd& jacobian, const std::map<int, int>& rowMap,
                      DenseQR& qr, int& rank, Eigen::MatrixXd& R, bool transposed, bool silent);
  void decomposeSparse(const Eigen::MatrixXd& jacobian, const std::map<int, int>& rowMap,
                       SparseQR& qr, int& rank, Eigen::MatrixXd& R, bool transposed, bool silent);
  static void clearAbovePivots(Eigen::MatrixXd& R, int rank);
  void findDependentParameters(const DenseQR& qr, Eigen::MatrixXd& R, int rank,
                               const std::vector<double*>& params);
  void findDependentParameters(const SparseQR& qr, Eigen::MatrixXd& R, int rank,
                               const std::vector<double*>& params);
  void dependentParametersTaskDense(Eigen::MatrixXd jacobian, std::map<int, int> rowMap,
                                    std::vector<double*> params);
  void dependentParametersTaskSparse(Eigen::MatrixXd jacobian, std::map<int, int> rowMap,
                                     std::vector<double*> params);
  // `empty` writes the "nothing to solve" form; otherwise the factorised
  // matrix's rows, columns and rank.
  void logQrSummary(bool empty, Eigen::Index rows, Eigen::Index cols, int rank) const;

  // Conflict and redundancy analysis on the main factorisation (of the
  // transposed used rows); writes the corrected row count to `correctedCount`.
  void analyseConflictsAndRedundancy(SolverKind kind, const DenseQR& qr,
                                     const std::map<int, int>& rowMap,
                                     const std::map<int, int>& tagMultiplicity,
                                     const std::vector<double*>& params, Eigen::MatrixXd& R,
                                     int usedRows, int rank, int& correctedCount);
  void analyseConflictsAndRedundancy(SolverKind kind, const SparseQR& qr,
                                     const std::map<int, int>& rowMap,
                                     const std::map<int, int>& tagMultiplicity,
                                     const std::vector<double*>& params, Eigen::MatrixXd& R,
                                     int usedRows, int rank, int& correctedCount);
  // Listings for the log stream; they write only when logLevel is All.
  void logConstraintGroups(const std::string& title,
                           const std::vector<std::vector<Constraint*>>& groups) const;
  void logConstraintSet(const std::string& title, const std::set<Constraint*>& set) const;

  // Labels every node with its connected component and returns the count.
  static int labelComponents(const std::vector<std::vector<int>>& neighbours,
                             std::vector<int>& labels);

  std::vector<double*> unknowns;
  std::map<double*, int> unknownIndex;
  std::vector<double*> dependentParams;
  std::vector<std::vector<double*>> dependentGroups;
  // Owned; a constraint's position is its index.
  std::vector<Constraint*> constraints;
  std::map<Constraint*, std::vector<double*>> constraintParams;
  std::map<double*, std::vector<Constraint*>> paramConstraints;
  // One slot per component; null when the component has no such constraints.
  std::vector<std::unique_ptr<SolveCluster>> drivingClusters;
  std::vector<std::unique_ptr<SolveCluster>> otherClusters;
  std::vector<double> referenceValues;
  std::vector<std::vector<double*>> componentParams;
  std::vector<std::vector<Constraint*>> componentConstraints;
  std::vector<std::map<double*, double*>> componentAliases;
  int dof = 0;
  std::set<Constraint*> redundantConstraints;
  std::vector<int> conflictingTags;
  std::vector<int> redundantTags;
  std::vector<int> partiallyRedundantTags;
  bool unknownsSet = false;
  bool diagnosisValid = false;
  bool prepared = false;

  int maxIter = 100;
  int maxIterRedundant = 100;
  bool scaleMaxIterBySize = false;
  bool scaleMaxIterBySizeRedundant = false;
  double convergence = 1e-10;
  double convergenceRedundant = 1e-10;
  QrMethod qrMethod = QrMethod::EigenSparseQR;
  bool autoQrMethod = true;
  int autoQrThreshold = 1000;
  GaussStepMethod dogLegGaussStep = GaussStepMethod::FullPivLU;
  double pivotThreshold = 1e-13;
  SolverLogLevel logLevel = SolverLogLevel::Redundancy;
  double lmEps = 1e-10;
  double lmEps1 = 1e-80;
  double lmTau = 1e-3;
  double dlTolg = 1e-80;
  double dlTolx = 1e-80;
  double dlTolf = 1e-10;
  double lmEpsRedundant = 1e-10;
  double lmEps1Redundant = 1e-80;
  double lmTauRedundant = 1e-3;
  double dlTolgRedundant = 1e-80;
  double dlTolxRedundant = 1e-80;
  double dlTolfRedundant = 1e-10;
};

}  // namespace GCS
