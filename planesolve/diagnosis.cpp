// Rank diagnosis of a System: Jacobian of the driving, tagged constraints,
// rank-revealing QR of its transpose, degrees of freedom, and the
// dependent-parameter search that runs beside the main factorisation.

#include <cmath>
#include <future>
#include <sstream>

#include "planesolve/int_range.h"
#include "planesolve/solver_log.h"
#include "planesolve/system.h"

namespace GCS {

namespace {

// Entries of R at or below this magnitude count as no dependency.
constexpr double kDependencyThreshold = 1e-10;

const char* qrMethodName(QrMethod method) {
  switch (method) {
    case QrMethod::DenseQR:
      return "DenseQR";
    case QrMethod::EigenSparseQR:
      return "EigenSparseQR";
  }
  return "";
}

// Shared by both decomposition kinds: reads the dependent parameters off R
// through the decomposition's column permutation.
void collectDependentParameters(const Eigen::VectorXi& perm, Eigen::Index columns,
                                const Eigen::MatrixXd& R, int rank,
                                const std::vector<double*>& params,
                                std::vector<double*>& dependentParams,
                                std::vector<std::vector<double*>>& dependentGroups) {
  dependentGroups.resize(rank < columns ? static_cast<std::size_t>(columns - rank) : 0);
  if (rank >= columns) {
    return;
  }
  for (Eigen::Index j = rank; j < columns; ++j) {
    std::vector<double*>& group = dependentGroups[static_cast<std::size_t>(j - rank)];
    for (int i = 0; i < rank; ++i) {
      if (std::abs(R(i, j)) > kDependencyThreshold) {
        double* param = params[static_cast<std::size_t>(perm[i])];
        group.push_back(param);
        dependentParams.push_back(param);
      }
    }
    double* param = params[static_cast<std::size_t>(perm[j])];
    group.push_back(param);
    dependentParams.push_back(param);
  }
}

// The part both factorisations share: nothing is factorised without rows,
// the factorised matrix is the used rows (transposed when asked), and the
// summary is written unless the caller is silent.
template <class Factorise>
void decompose(const System& system, const Eigen::MatrixXd& jacobian,
               const std::map<int, int>& rowMap, const int& rank, bool transposed, bool silent,
               Factorise factorise) {
  const bool logging = !silent && system.logLevel == SolverLogLevel::All;
  if (jacobian.rows() == 0) {
    if (logging) {
      system.logQrSummary(true, 0, 0, 0);
    }
    return;
  }
  const Eigen::Index used = static_cast<Eigen::Index>(rowMap.size());
  const Eigen::Index rows = transposed ? jacobian.cols() : used;
  const Eigen::Index cols = transposed ? used : jacobian.cols();
  if (rows > 0 && cols > 0) {
    factorise(used, rows, cols);
  }
  if (logging) {
    system.logQrSummary(false, rows, cols, rank);
  }
}

// The diagnosis proper on one kind of factorisation: the dependent-parameter
// search starts as a task, the transposed used rows are factorised meanwhile,
// and once the task has ended the rows beyond the rank are analysed. Returns
// the analysis's corrected row count, 0 when there was nothing to analyse.
template <class QR>
int factoriseAndAnalyse(System& system, SolverKind kind, const Eigen::MatrixXd& jacobian,
                        const std::map<int, int>& rowMap, const std::map<int, int>& tagMultiplicity,
                        int& rank,
                        void (System::*search)(Eigen::MatrixXd, std::map<int, int>,
                                               std::vector<double*>),
                        void (System::*decompose)(const Eigen::MatrixXd&, const std::map<int, int>&,
                                                  QR&, int&, Eigen::MatrixXd&, bool, bool)) {
  // The task owns copies of everything it reads and writes only the
  // dependent-parameter results, which this thread leaves alone until get().
  std::future<void> task =
      std::async(std::launch::async, search, &system, jacobian, rowMap, system.unknowns);
  QR qr;
  Eigen::MatrixXd R;
  (system.*decompose)(jacobian, rowMap, qr, rank, R, true, false);
  task.get();
  const int usedRows = static_cast<int>(rowMap.size());
  if (usedRows <= rank) {
    return 0;
  }
  int corrected = rank;
  system.analyseConflictsAndRedundancy(kind, qr, rowMap, tagMultiplicity, system.unknowns, R,
                                       usedRows, rank, corrected);
  return corrected;
}

}  // namespace

int System::runDiagnosis(SolverKind kind) {
  diagnosisValid = false;
  if (!unknownsSet) {
    dof = -1;
    return dof;
  }
  if (unknowns.empty()) {
    diagnosisValid = true;
    dof = 0;
    return dof;
  }
  redundantConstraints.clear();
  conflictingTags.clear();
  redundantTags.clear();
  partiallyRedundantTags.clear();
  // The search appends; without this a second diagnosis would report the
  // first one's dependencies as well.
  dependentParams.clear();
  dependentGroups.clear();

  // Checked before the Jacobian is sized by it.
  const int n =
      checkedInt(unknowns.size(), "PlaneSolve diagnosis parameter count exceeds int range");

  Eigen::MatrixXd jacobian;
  std::map<int, int> rowMap;
  std::map<int, int> tagMultiplicity;
  buildReducedJacobian(jacobian, rowMap, tagMultiplicity);
  diagnosisValid = true;
  dof = n;

  if (autoQrMethod) {
    qrMethod = n >= autoQrThreshold ? QrMethod::EigenSparseQR : QrMethod::DenseQR;
  }
  if (jacobian.rows() == 0) {
    return dof;
  }

  int rank = 0;
  int corrected = 0;
  if (qrMethod == QrMethod::DenseQR) {
    corrected = factoriseAndAnalyse<DenseQR>(*this, kind, jacobian, rowMap, tagMultiplicity, rank,
                                             &System::dependentParametersTaskDense,
                                             &System::decomposeDense);
  } else if (qrMethod == QrMethod::EigenSparseQR) {
    corrected = factoriseAndAnalyse<SparseQR>(*this, kind, jacobian, rowMap, tagMultiplicity, rank,
                                              &System::dependentParametersTaskSparse,
                                              &System::decomposeSparse);
  } else {
    return dof;
  }
  dof = n - rank;
  // Only a fully ranked system can show over-constraint as negative freedom.
  if (n == rank && corrected > rank) {
    dof = n - corrected;
  }
  return dof;
}

void System::buildReducedJacobian(Eigen::MatrixXd& jacobian, std::map<int, int>& rowMap,
                                  std::map<int, int>& tagMultiplicity) {
  const Eigen::Index columns = static_cast<Eigen::Index>(unknowns.size());
  jacobian = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(constraints.size()), columns);
  rowMap.clear();
  tagMultiplicity.clear();
  int row = 0;
  for (std::size_t c = 0; c < constraints.size(); ++c) {
    Constraint* constraint = constraints[c];
    constraint->useOriginalValues();
    if (constraint->tag < 0 || !constraint->driving) {
      continue;
    }
    for (Eigen::Index j = 0; j < columns; ++j) {
      jacobian(row, j) = constraint->partialDerivative(unknowns[static_cast<std::size_t>(j)]);
    }
    auto [entry, inserted] = tagMultiplicity.emplace(constraint->tag, 0);
    if (!inserted) {
      ++entry->second;
    }
    rowMap[row] = static_cast<int>(c);
    ++row;
  }
  if (row == 0) {
    jacobian.resize(0, 0);
  }
}

void System::decomposeDense(const Eigen::MatrixXd& jacobian, const std::map<int, int>& rowMap,
                            DenseQR& qr, int& rank, Eigen::MatrixXd& R, bool transposed,
                            bool silent) {
  decompose(*this, jacobian, rowMap, rank, transposed, silent,
            [&](Eigen::Index used, Eigen::Index rows, Eigen::Index cols) {
              qr.setThreshold(pivotThreshold);
              // Factorised straight from the used rows: the zero rows below
              // them are never copied.
              if (transposed) {
                qr.compute(jacobian.topRows(used).transpose());
              } else {
                qr.compute(jacobian.topRows(used));
              }
              rank = static_cast<int>(qr.rank());
              if (cols < rows) {
                R = qr.matrixQR().topRows(cols).triangularView<Eigen::Upper>();
              } else {
                R = qr.matrixQR().triangularView<Eigen::Upper>();
              }
            });
}

void System::decomposeSparse(const Eigen::MatrixXd& jacobian, const std::map<int, int>& rowMap,
                             SparseQR& qr, int& rank, Eigen::MatrixXd& R, bool transposed,
                             bool silent) {
  decompose(*this, jacobian, rowMap, rank, transposed, silent,
            [&](Eigen::Index used, Eigen::Index rows, Eigen::Index cols) {
              // Every nonzero entry is kept, however small: the rank decision
              // belongs to the factorisation.
              SparseJacobian matrix;
              if (transposed) {
                matrix = SparseJacobian(jacobian.topRows(used).sparseView()).transpose();
              } else {
                matrix = jacobian.topRows(used).sparseView();
              }
              matrix.makeCompressed();
              qr.analyzePattern(matrix);
              qr.factorize(matrix);
              rank = static_cast<int>(qr.rank());
              const Eigen::MatrixXd full = qr.matrixR();
              R = full.topRows(cols < rows ? cols : rows).triangularView<Eigen::Upper>();
            });
}

void System::logQrSummary(bool empty, Eigen::Index rows, Eigen::Index cols, int rank) const {
  std::ostringstream text;
  text << qrMethodName(qrMethod) << ", Threads: " << 1 << ", Vectorization: On";
  if (empty) {
    text << ", Empty Sketch, nothing to solve";
  } else {
    text << ", Pivot Threshold: " << pivotThreshold << ", Params: " << rows << ", Constr: " << cols
         << ", Rank: " << rank;
  }
  text << '\n';
  solverLog().write(text.str());
}

void System::clearAbovePivots(Eigen::MatrixXd& R, int rank) {
  if (rank < 2) {
    return;
  }
  // Row k loses factor_k times row i. R is stored by columns, so the rows
  // are updated together column by column; every entry still sees exactly
  // the one subtraction per pivot that a row-by-row pass would give it.
  const Eigen::Index columns = R.cols();
  std::vector<Eigen::Index> rows;
  std::vector<double> factors;
  for (int i = 1; i < rank; ++i) {
    rows.clear();
    factors.clear();
    for (int k = 0; k < i; ++k) {
      // A NaN entry is treated as nonzero and spreads, as it should.
      if (!(R(k, i) == 0.0)) {
        rows.push_back(k);
        factors.push_back(R(k, i) / R(i, i));
        R(k, i) = 0.0;
      }
    }
    for (Eigen::Index c = i + 1; c < columns && !rows.empty(); ++c) {
      const double pivotEntry = R(i, c);
      for (std::size_t t = 0; t < rows.size(); ++t) {
        R(rows[t], c) -= factors[t] * pivotEntry;
      }
    }
  }
}

void System::findDependentParameters(const DenseQR& qr, Eigen::MatrixXd& R, int rank,
                                     const std::vector<double*>& params) {
  clearAbovePivots(R, rank);
  collectDependentParameters(qr.colsPermutation().indices(), qr.cols(), R, rank, params,
                             dependentParams, dependentGroups);
}

void System::findDependentParameters(const SparseQR& qr, Eigen::MatrixXd& R, int rank,
                                     const std::vector<double*>& params) {
  clearAbovePivots(R, rank);
  collectDependentParameters(qr.colsPermutation().indices(), qr.cols(), R, rank, params,
                             dependentParams, dependentGroups);
}

void System::dependentParametersTaskDense(Eigen::MatrixXd jacobian, std::map<int, int> rowMap,
                                          std::vector<double*> params) {
  DenseQR qr;
  int rank = 0;
  Eigen::MatrixXd R;
  decomposeDense(jacobian, rowMap, qr, rank, R, false, true);
  findDependentParameters(qr, R, rank, params);
}

void System::dependentParametersTaskSparse(Eigen::MatrixXd jacobian, std::map<int, int> rowMap,
                                           std::vector<double*> params) {
  SparseQR qr;
  int rank = 0;
  Eigen::MatrixXd R;
  decomposeSparse(jacobian, rowMap, qr, rank, R, false, true);
  findDependentParameters(qr, R, rank, params);
}

}  // namespace GCS
