// Median time of one catalog search over a synthetic library of 1,000 scripts
// with sources and manifests of the size of the shipped ones. Goal: under 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "catalog/script_catalog.h"
#include "common/log.h"

namespace fs = std::filesystem;

namespace {

// The scripts are dealt out over the folders, 50 in each. The 12 queries run once per round, which
// gives 2,400 samples.
constexpr int kScripts = 1000;
constexpr int kFolders = 20;
constexpr int kRounds = 200;

// Words of the library's own subject matter, mixed into a larger vocabulary of
// made-up words so that texts vary from script to script as real ones do.
const std::vector<std::string> kSubjectWords = {
    "archivo",   "carpeta",  "leer",      "escribir", "copiar",    "mover",     "borrar",    "listar",
    "base",      "datos",    "consulta",  "tabla",    "fila",      "columna",   "sqlite",    "proceso",
    "señal",     "puerto",   "red",       "dirección", "petición", "respuesta", "página",    "sitio",
    "código",    "imagen",   "tarea",     "programa", "sistema",   "disco",     "memoria",   "usuario",
    "automatización", "horario", "correo", "mensaje",  "texto",     "fecha",     "número",    "valor",
    "json",      "ruta",     "nombre",    "tamaño",   "permiso",   "error",     "resultado", "parámetro",
};

// Most words here also occur among the subject words, while others, such as `qr`, are absent from
// them.
const std::vector<std::string> kQueries = {
    "leer un archivo de texto",      "consultar la base de datos sqlite", "listar procesos del sistema",
    "puertos de red abiertos",       "copiar una carpeta",                "crear código qr en imagen",
    "información del disco",         "borrar una fila de la tabla",       "enviar un correo electrónico",
    "descargar una página web",      "¿Qué tareas automáticas hay?",      "cambiar permisos de la ruta",
};

// Draws words with a skewed frequency, so the library has common and rare terms as real text does.
// It keeps a reference to the generator, which must outlive it, and every draw advances that
// shared state.
class Vocabulary {
 public:
  explicit Vocabulary(std::mt19937& random) : random_(random) {
    const std::vector<std::string> syllables = {"ta", "ri", "mon", "ex", "po", "lu", "dar", "ven", "cli", "ser",
                                                "na", "to", "gra", "fi", "co", "mer", "sal", "bre", "qui", "den",
                                                "al", "es", "in", "or", "ca", "pe", "ro", "mi", "su", "va"};
    // Builds words of two to four syllables; repeats are allowed. The number must stay above the
    // last place given to a subject word, 47 × 53 + 1 = 2492.
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      const int parts = 2 + static_cast<int>(random_() % 3);
      for (int k = 0; k < parts; ++k) word += syllables[random_() % syllables.size()];
      words_.push_back(word);
    }
    // Subject words take ranks spread over the whole range: some common, some rare.
    for (std::size_t i = 0; i < kSubjectWords.size(); ++i) words_[i * 53 + 1] = kSubjectWords[i];
    // Running sums of 1/rank: 1, 1.5, 1.833 and so on. The step at each rank is that word's
    // weight, and Word searches this list.
    double total = 0;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) {
      total += 1.0 / static_cast<double>(rank);
      cumulative_.push_back(total);
    }
  }

  // One word, with Zipf's frequencies.
  const std::string& Word() {
    const double target = std::uniform_real_distribution<double>(0, cumulative_.back())(random_);
    // Finds the first sum that reaches the target. A target of 1.2 passes 1 and stops at 1.5, so
    // it gives the second word; the first is drawn twice as often as the second.
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), target);
    return words_[static_cast<std::size_t>(it - cumulative_.begin())];
  }

  std::string Words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += Word();
    }
    return text;
  }

 private:
  std::mt19937& random_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// Makes a Python source with one function named like the script. The size is tested before each
// pass, so the body ends a little over 2,800 bytes, and the closing block comes on top.
std::string Source(Vocabulary& words, const std::string& name) {
  std::string source = "import json\nimport sys\n\n\ndef " + name + "(args):\n";
  while (source.size() < 2800) {
    source += "    # " + words.Words(6) + "\n";
    source += "    " + words.Word() + "_" + words.Word() + " = args.get(\"" + words.Word() + "\", None)\n";
  }
  source += "\n\nif __name__ == \"__main__\":\n    print(json.dumps(" + name + "(json.load(sys.stdin))))\n";
  return source;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path GenerateLibrary() {
  std::string pattern = (fs::temp_directory_path() / "nexadel-search-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a buffer it can change, and it creates
  // the folder itself.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root(pattern);
  // A fixed seed, so that repeated runs search the same kind of library and their times can be
  // compared.
  std::mt19937 random(42);
  Vocabulary words(random);
  for (int i = 0; i < kScripts; ++i) {
    const std::string folder = "grupo_" + std::to_string(i % kFolders);
    // The number at the end keeps names unique even when the same two words are drawn again.
    // Script 45 goes to `grupo_5`, because 45 % 20 is 5.
    const std::string name = words.Word() + "_" + words.Word() + "_" + std::to_string(i);
    const fs::path dir = root / folder / name;
    // The JSON is joined by hand, which works because the vocabulary holds only letters and
    // nothing needs escaping. The entry must match the name of the source file written next.
    WriteFile(dir / "manifest.json",
              "{\n  \"name\": \"" + name + "\",\n  \"description\": \"" + words.Words(40) +
                  "\",\n  \"language\": \"python\",\n  \"entry\": \"" + name +
                  ".py\",\n  \"parameters\": {\"type\": \"object\", \"properties\": {\"ruta\": {\"type\": "
                  "\"string\", \"description\": \"" +
                  words.Words(12) + "\"}}, \"required\": [\"ruta\"]}\n}\n");
    WriteFile(dir / (name + ".py"), Source(words, name));
  }
  return root;
}

// CPU time of this thread, which a busy machine inflates far less than wall time.
double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds and nanoseconds are both brought to microseconds: 2 s and 500,000 ns give 2,000,500.
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main() {
  const fs::path root = GenerateLibrary();
  // Drops log lines from here on, so that writing them doesn't count in the load time.
  nexadel::SetLogSink([](std::string_view) {});
  const auto load_start = std::chrono::steady_clock::now();
  const nexadel::catalog::ScriptCatalog catalog = nexadel::catalog::Load(root);
  const auto load_time = std::chrono::steady_clock::now() - load_start;
  // The files are removed as soon as the catalog is loaded, before the check below can leave
  // early.
  fs::remove_all(root);
  // With scripts missing, the searches would have less to go through and the figures would look
  // better than they are.
  if (catalog.Count() != kScripts) {
    std::fprintf(stderr, "catálogo incompleto: %zu scripts\n", catalog.Count());
    return 1;
  }

  std::vector<double> micros;
  std::vector<double> cpu_micros;
  std::size_t hits = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The queries keep the same order in each round, so sample i belongs to query i % 12. The
    // detailed listing depends on that.
    for (const std::string& query : kQueries) {
      const double cpu_start = ThreadCpuMicros();
      const auto start = std::chrono::steady_clock::now();
      hits += catalog.Search(query).size();
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      // The CPU interval encloses the wall-clock one, so it also takes in the clock reads and the
      // storing of the sample.
      cpu_micros.push_back(ThreadCpuMicros() - cpu_start);
    }
  }
  // Can be sorted at once because no per-query figure uses it; `micros` has to wait until after
  // the listing.
  std::sort(cpu_micros.begin(), cpu_micros.end());
  // Any value turns the listing on, even an empty one, since only the variable's presence is
  // tested.
  if (std::getenv("SEARCH_BENCH_DETAIL") != nullptr) {
    for (std::size_t q = 0; q < kQueries.size(); ++q) {
      std::vector<double> per_query;
      // Picks one query's samples out of the rounds: query 3 takes 3, 15, 27 and so on, 200 in
      // all.
      for (std::size_t i = q; i < micros.size(); i += kQueries.size()) per_query.push_back(micros[i]);
      std::sort(per_query.begin(), per_query.end());
      std::printf("  %-40s median %.1f us, %zu hits\n", kQueries[q].c_str(), per_query[per_query.size() / 2],
                  catalog.Search(kQueries[q]).size());
    }
  }
  // From here on the order of the queries is lost and only overall figures can be taken.
  std::sort(micros.begin(), micros.end());
  // The average number of hits is a division of integers, so it is rounded down.
  std::printf("search_bench: %d scripts, %zu queries, median %.1f us per query (p90 %.1f us), CPU median %.1f us, "
              "load %.0f ms, %zu hits per query on average\n",
              kScripts, micros.size(), micros[micros.size() / 2], micros[micros.size() * 9 / 10],
              cpu_micros[cpu_micros.size() / 2], std::chrono::duration<double, std::milli>(load_time).count(),
              hits / micros.size());
  // Only reported: a missed goal doesn't change the exit code.
  std::printf("goal under 1000 us: %s\n", micros[micros.size() / 2] < 1000 ? "yes" : "no");
  return 0;
}
