// Time of one diagnosis (Jacobian, factorisation, dependent-parameter search
// and the conflict and redundancy analysis with its confirming solve) on
// generated sketches, on the dense and on the sparse factorisation.
//
// The dense method's full-pivoting QR grows with the cube of the sketch, so
// it is timed up to 3000 unknowns only; the sparse method up to 10000.

#include <benchmark/benchmark.h>

#include "planesolve/system.h"
#include "planesolve/tests/sketch_generator.h"

namespace {

using ravo::test_support::GeneratedSketch;
using ravo::test_support::SketchBuilder;

void diagnose(benchmark::State& state, GCS::QrMethod method) {
  const int target = static_cast<int>(state.range(0));
  GeneratedSketch shape;
  int dof = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GCS::System system;
    SketchBuilder sketch(ravo::test_support::quiet(system, method));
    shape = ravo::test_support::generateSketch(sketch, target);
    system.saveReferenceValues();
    state.ResumeTiming();

    dof = system.runDiagnosis(GCS::SolverKind::DogLeg);
    benchmark::DoNotOptimize(dof);

    state.PauseTiming();
    if (!system.conflictingTags.empty() || dof != 0) {
      state.SkipWithError("a generated sketch must be consistent and fully dimensioned");
    }
    state.ResumeTiming();
  }
  state.counters["unknowns"] = shape.unknowns;
  state.counters["constraints"] = shape.constraints;
  state.counters["dof"] = dof;
}

void denseDiagnosis(benchmark::State& state) { diagnose(state, GCS::QrMethod::DenseQR); }
void sparseDiagnosis(benchmark::State& state) { diagnose(state, GCS::QrMethod::EigenSparseQR); }

BENCHMARK(denseDiagnosis)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(sparseDiagnosis)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
