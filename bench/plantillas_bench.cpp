// The raw cost of running one template process in-process: open the user database,
// check the installation, prepare, step, close. Runs "financiero" -> "saldo" and
// "listar" on a small database in a scratch data folder.
//
//   plantillas_bench [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "plantillas/base_datos.h"
#include "plantillas/instalacion.h"

namespace fs = std::filesystem;
using namespace nexadel;
using Clock = std::chrono::steady_clock;

namespace {

// All three figures are in microseconds.
struct Figures {
  double median_us;
  double p90_us;
  double mean_us;
};

// Times each call of `step` separately. Needs at least one iteration, since the figures index into
// the samples and divide by their number.
template <typename Step>
Figures Measure(int iterations, Step&& step) {
  std::vector<double> samples;
  // Reserved up front, so the vector doesn't reallocate between timed calls.
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    step();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  // With 2000 sorted samples the median is index 1000 and the p90 index 1800.
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], total / static_cast<double>(samples.size())};
}

void Report(const char* name, const Figures& f) {
  std::printf("%-34s median %8.1f us   p90 %8.1f us   mean %8.1f us\n", name, f.median_us, f.p90_us, f.mean_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::random_device random;
  const fs::path raiz = fs::temp_directory_path() / ("nexadel-plantillas-bench-" + std::to_string(random()));
  fs::create_directories(raiz);

  // The first call of every process pays for loading and validating the whole catalog.
  const auto load_start = Clock::now();
  // Called before anything else in `plantillas`, so the catalog's load is charged here and not to
  // Instalar.
  const auto& lista = plantillas::Lista();
  const double load_us = std::chrono::duration<double, std::micro>(Clock::now() - load_start).count();
  if (!lista) {
    std::fprintf(stderr, "catalogo: %s\n", lista.error().message.c_str());
    return 1;
  }

  auto instalada = plantillas::Instalar(raiz, nullptr, "financiero");
  if (!instalada) {
    std::fprintf(stderr, "instalar: %s\n", instalada.error().message.c_str());
    return 1;
  }
  // Fills the database with amounts 10 to 59. Every third movement from the first is an `egreso`,
  // which makes 17 of them against 33 `ingreso`.
  for (int i = 0; i < 50; ++i) {
    const Json argumentos = {{"tipo", i % 3 == 0 ? "egreso" : "ingreso"}, {"monto", 10 + i}, {"categoria", "prueba"}};
    if (auto r = plantillas::Ejecutar(raiz, "financiero", "registrar", argumentos); !r) {
      std::fprintf(stderr, "registrar: %s\n", r.error().message.c_str());
      return 1;
    }
  }

  bool failed = false;
  const auto run = [&](const char* proceso, const Json& argumentos) {
    // The name is copied because the parameter is gone once `run` returns. The arguments are held
    // by reference, often to a temporary, so the closure must be used within the same full
    // expression, as the calls below do.
    return [&, proceso] {
      if (!plantillas::Ejecutar(raiz, "financiero", proceso, argumentos)) failed = true;
    };
  };
  std::printf("plantillas: %d iterations, 50 movements, data folder %s\n", iterations, raiz.c_str());
  std::printf("%-34s %8.1f us (%zu templates, once per process)\n", "catalog load and validation", load_us,
              lista->size());
  // The opened database is a temporary that is destroyed inside the step, so closing it is timed
  // too.
  Report("AbrirBD + close", Measure(iterations, [&] {
           if (!plantillas::AbrirBD(raiz)) failed = true;
         }));
  Report("Ejecutar financiero saldo", Measure(iterations, run("saldo", Json())));
  Report("Ejecutar financiero listar (50)", Measure(iterations, run("listar", Json())));
  // Runs last because it adds rows, which would enlarge the table that the two steps above read.
  // At most 500 iterations keep that growth bounded.
  Report("Ejecutar financiero registrar", Measure(std::min(iterations, 500), run("registrar", {{"tipo", "ingreso"},
                                                                                               {"monto", 1}})));
  std::error_code ec;
  fs::remove_all(raiz, ec);
  // Failures only set a flag during the runs; they are reported here, after the scratch folder is
  // removed.
  if (failed) {
    std::fprintf(stderr, "some runs failed\n");
    return 1;
  }
  return 0;
}
