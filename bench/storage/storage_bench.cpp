// The store's write path (CreateTask + UpdateTask + AppendHistory) against the same statements
// issued straight through the SQLite C API on a file with the same pragmas. Prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace corvantis;

fs::path tempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and tmpl then holds the real
  // path.
  std::string tmpl = (fs::temp_directory_path() / "corvantis-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_Store(benchmark::State& state) {
  auto dir = tempDir();
  auto ctx = base::Background();
  auto opened = storage::Open(ctx, (dir / "store.db").string());
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  auto s = *opened;
  for (auto _ : state) {
    storage::Task t;
    t.ChatID = "12345";
    t.Title = "Add a health endpoint";
    t.Goal = "GET /health answers 200";
    auto id = s->CreateTask(ctx, t);
    t.Title = "Add a health endpoint to the api";
    auto up = s->UpdateTask(ctx, t);
    auto hist = s->AppendHistory(ctx, *id, "user", "please add a health endpoint");
    // The tests differ in sense: id is a result, true on success, while up and hist are errors,
    // true on failure.
    if (!id || up || hist) state.SkipWithError("store operation failed");
  }
  // One item is a whole create, update and history round, not a single write. This yields the
  // items_per_second counter that RatioReporter reads, so both benchmarks must count alike.
  state.SetItemsProcessed(state.iterations());
  (void)s->Close();
  fs::remove_all(dir);
}

// Owns the connection and its four prepared statements. The null defaults let the destructor run
// after an open that failed halfway.
struct Direct {
  sqlite3* db = nullptr;
  sqlite3_stmt* insertTask = nullptr;
  sqlite3_stmt* getStatus = nullptr;
  sqlite3_stmt* updateTask = nullptr;
  sqlite3_stmt* insertHistory = nullptr;

  // Returns false at the first step that fails and leaves db in place, so the caller can still ask
  // it for the error message. The path must be a new file, since the CREATE statements fail on
  // existing tables.
  bool open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return false;
    }
    // In WAL mode with synchronous=NORMAL a commit does not wait for a disk sync; checkpoints do.
    // The indexes and the foreign key are part of the cost being compared, because inserts must
    // maintain and check them.
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;"
        "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL DEFAULT '',"
        " title TEXT NOT NULL DEFAULT '', goal TEXT NOT NULL DEFAULT '', repo TEXT NOT NULL DEFAULT '',"
        " why TEXT NOT NULL DEFAULT '', ac TEXT NOT NULL DEFAULT '', task_tag TEXT NOT NULL DEFAULT '',"
        " repos TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'draft',"
        " created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()),"
        " steps TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX idx_tasks_chat ON tasks(chat_id); CREATE INDEX idx_tasks_status ON tasks(status);"
        "CREATE TABLE task_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, role TEXT NOT NULL,"
        " content TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT (unixepoch()));"
        "CREATE INDEX idx_history_task ON task_history(task_id);";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    auto prep = [&](const char* sql, sqlite3_stmt** st) {
      // The persistent flag tells SQLite that the statement will be kept and reused many times.
      return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) == SQLITE_OK;
    };
    return prep("INSERT INTO tasks (chat_id, title, goal, repo, repos, why, ac, steps, task_tag, status, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                &insertTask) &&
           prep("SELECT status FROM tasks WHERE id = ?", &getStatus) &&
           prep("UPDATE tasks SET title = ?, goal = ?, repo = ?, repos = ?, why = ?, ac = ?, steps = ?, status = ?, "
                "updated_at = ? WHERE id = ?",
                &updateTask) &&
           prep("INSERT INTO task_history (task_id, role, content, created_at) VALUES (?, ?, ?, ?)", &insertHistory);
  }
  ~Direct() {
    // Statements go first because sqlite3_close refuses to close a connection that still has
    // unfinalized ones. Finalizing a null pointer does nothing.
    for (auto* st : {insertTask, getStatus, updateTask, insertHistory}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

// Parameter numbers start at 1. SQLITE_STATIC means SQLite keeps the pointer without copying, so v
// must stay unchanged until the statement has been stepped.
void text(sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_STATIC); }

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BM_DirectCAPI(benchmark::State& state) {
  auto dir = tempDir();
  Direct d;
  if (!d.open((dir / "direct.db").string())) {
    state.SkipWithError(sqlite3_errmsg(d.db));
    return;
  }
  uint64_t n = 0;
  char tag[17];
  for (auto _ : state) {
    // Gives each task a distinct tag of 16 hex digits, for example 000000000000000a for n = 10;
    // the 17th byte is the terminator.
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(++n));
    int64_t now = nowUnix();
    text(d.insertTask, 1, "12345");
    text(d.insertTask, 2, "Add a health endpoint");
    text(d.insertTask, 3, "GET /health answers 200");
    for (int i : {4, 5, 6, 7, 8}) text(d.insertTask, i, "");
    text(d.insertTask, 9, tag);
    text(d.insertTask, 10, "draft");
    sqlite3_bind_int64(d.insertTask, 11, now);
    sqlite3_bind_int64(d.insertTask, 12, now);
    // No transaction is opened around the round, so each of the three writes commits on its own.
    bool ok = sqlite3_step(d.insertTask) == SQLITE_DONE;
    // A statement must be reset before its next run. Reset keeps the old bindings, which is why
    // every parameter is bound again in each round.
    sqlite3_reset(d.insertTask);
    int64_t id = sqlite3_last_insert_rowid(d.db);

    sqlite3_bind_int64(d.getStatus, 1, id);
    ok = ok && sqlite3_step(d.getStatus) == SQLITE_ROW;
    // Copied into a string because the reset below invalidates the column pointer.
    std::string status = reinterpret_cast<const char*>(sqlite3_column_text(d.getStatus, 0));
    sqlite3_reset(d.getStatus);

    now = nowUnix();
    text(d.updateTask, 1, "Add a health endpoint to the api");
    text(d.updateTask, 2, "GET /health answers 200");
    for (int i : {3, 4, 5, 6, 7}) text(d.updateTask, i, "");
    sqlite3_bind_text(d.updateTask, 8, status.data(), static_cast<int>(status.size()), SQLITE_STATIC);
    sqlite3_bind_int64(d.updateTask, 9, now);
    sqlite3_bind_int64(d.updateTask, 10, id);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so the change count is what proves
    // the task was found.
    ok = ok && sqlite3_step(d.updateTask) == SQLITE_DONE && sqlite3_changes(d.db) == 1;
    sqlite3_reset(d.updateTask);

    sqlite3_bind_int64(d.insertHistory, 1, id);
    text(d.insertHistory, 2, "user");
    text(d.insertHistory, 3, "please add a health endpoint");
    sqlite3_bind_int64(d.insertHistory, 4, nowUnix());
    ok = ok && sqlite3_step(d.insertHistory) == SQLITE_DONE;
    sqlite3_reset(d.insertHistory);
    if (!ok) state.SkipWithError(sqlite3_errmsg(d.db));
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

// Records each run's rate so main can print store / direct.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the single run does.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // With repetitions, the mean and the standard deviation are dropped here and only the median
      // passes.
      if (!median && r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // The bare function name, without suffixes for options such as repetitions, so that main can
      // look up "BM_Store".
      std::string key = r.run_name.function_name;
      // A median replaces any single run's rate, and once it is stored later single runs no longer
      // overwrite it.
      if (median || !medians.count(key)) rates[key] = it->second.value;
      if (median) medians.insert(key);
    }
  }
  std::map<std::string, double> rates;
  std::set<std::string> medians;
};

}  // namespace

// Disk writes dominate and vary with machine load: repetitions of the two run interleaved (see
// main) and their medians are compared, so a burst of load hits both sides alike.
BENCHMARK(BM_Store)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirectCAPI)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool chosen = false;
  // 38 is the length of the flag's name, so it matches with any value after it, and a caller's
  // =false is respected.
  for (int i = 1; i < argc; ++i) chosen |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Goes right after the program name. The vector stores only the pointer, so interleave has to
  // outlive the benchmark run.
  if (!chosen) args.insert(args.begin() + 1, interleave);
  // Counted before the closing null is added, as argc does not include argv's terminator.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  // Removes the flags it knows from args and lowers n, so whatever remains counts as unrecognized
  // below.
  benchmark::Initialize(&n, args.data());
  argc = n;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double store = 0, direct = 0;
  if (reporter.rates.count("BM_Store")) store = reporter.rates["BM_Store"];
  if (reporter.rates.count("BM_DirectCAPI")) direct = reporter.rates["BM_DirectCAPI"];
  // A rate stays 0 when its benchmark was filtered out or failed, and then no ratio is printed.
  // For example, 8000 against 10000 ops/s prints 0.800. The target is only shown: a lower ratio
  // does not change the exit code.
  if (store > 0 && direct > 0) {
    std::printf("store %.0f ops/s, direct C API %.0f ops/s, ratio %.3f (target >= 0.8)\n", store, direct,
                store / direct);
  }
  return 0;
}
