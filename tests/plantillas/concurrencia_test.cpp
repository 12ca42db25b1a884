/*
 * Runs one stress test: four threads and a Python process write to the same installed database,
 * and the totals must add up afterwards. Installation comes first because the processes need their
 * tables. Errors from the threads and from the script gather in one vector under a mutex, which is
 * read without the lock only after all of them have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "plantillas/catalogo_de_prueba.h"
#include "plantillas/instalacion.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace nexadel::plantillas {
namespace {

namespace fs = std::filesystem;

// Template processes from several threads and another process writing the same
// database at the same time: SQLite's locking and the busy timeout serialise the
// writers, so nothing fails with "database is locked" and no row is lost.
TEST(ConcurrenciaTest, ProcessesAndAnotherWriterShareTheDatabase) {
  auto python = platform::FindProgram("python3");
  if (!python) GTEST_SKIP() << "python3 no está en el PATH";
  testing::TempDir dir;
  const Catalogo& catalogo = CatalogoSoloFinanciero();
  ASSERT_TRUE(Instalar(dir.path(), nullptr, "financiero", catalogo).has_value());

  constexpr int kHilos = 4;
  constexpr int kPorHilo = 15;
  constexpr int kExternos = 60;
  std::mutex mutex;
  std::vector<std::string> errores;

  std::thread externo([&] {
    platform::ProcessOptions opciones;
    opciones.program = *python;
    opciones.args = {(fs::path(NEXADEL_SOURCE_DIR) / "tests/plantillas/fixtures/escritor_concurrente.py").string(),
                     (dir.path() / "data/app.sqlite").string(), std::to_string(kExternos)};
    opciones.timeout = std::chrono::seconds(60);
    auto resultado = platform::RunProcess(opciones);
    std::lock_guard lock(mutex);
    if (!resultado) {
      errores.push_back(resultado.error().message);
    } else if (resultado->exit_code != 0) {
      errores.push_back("python: " + resultado->stderr_data);
    }
  });
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&] {
      for (int i = 0; i < kPorHilo; ++i) {
        auto escrito = Ejecutar(dir.path(), "financiero", "registrar", {{"tipo", "ingreso"}, {"monto", 1}}, catalogo);
        auto leido = Ejecutar(dir.path(), "financiero", "saldo", Json(), catalogo);
        // The lock is taken after both calls, so the database work overlaps and the mutex guards
        // nothing but the vector.
        std::lock_guard lock(mutex);
        if (!escrito) errores.push_back(escrito.error().message);
        if (!leido) errores.push_back(leido.error().message);
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  externo.join();
  // front() is evaluated only when the check fails, and then the vector has an element.
  EXPECT_TRUE(errores.empty()) << errores.front();

  auto saldo = Ejecutar(dir.path(), "financiero", "saldo", Json(), catalogo);
  ASSERT_TRUE(saldo.has_value()) << saldo.error();
  // 4 threads with 15 inserts each plus 60 external rows make 120 movements. The balance must also
  // be 120, as the threads register an income of 1 each time and the script's rows have to add 60.
  EXPECT_EQ(saldo->Filas[0]["movimientos"], kHilos * kPorHilo + kExternos);
  EXPECT_EQ(saldo->Filas[0]["saldo"], static_cast<double>(kHilos * kPorHilo + kExternos));
}

}  // namespace
}  // namespace nexadel::plantillas
