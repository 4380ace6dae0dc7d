// The run's tables converted by several jobs at once: the job threads, the
// hand-out of tables in the run's order and the passing on of their events.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "components/conversion_run.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/repair/index_key_sort.h"
#include "platform/os_thread.h"

namespace zeprim {

namespace {

// A job of a run with several: a thread with a session and a table
// component of its own.
struct TJob {
  std::unique_ptr<TZEPRIMSession> Session;
  std::unique_ptr<TZEPRIMTable> Table;
  std::thread Thread;
  // The slot handed to the job, or none.
  size_t Slot = SIZE_MAX;
  // A password request waiting for the caller's thread, and its answer.
  bool PasswordAsked = false;
  bool PasswordAnswered = false;
  bool PasswordFound = false;
};

std::atomic<unsigned> gJobSessions{0};

// The sort budget of one table's index rebuild, shared out between the
// jobs for the run's length.
struct TSortBudgetShare {
  size_t Saved;
  explicit TSortBudgetShare(size_t jobs) : Saved(IndexSortMemory()) {
    SetIndexSortMemory(std::max<size_t>(Saved / jobs, size_t{1} << 20));
  }
  ~TSortBudgetShare() { SetIndexSortMemory(Saved); }
};

}  // namespace

bool TConversionRun::UpgradeInParallel(std::vector<TTableSlot>& slots, size_t jobCount,
                                       const std::string& fullDatabase) {
  TZEPRIMSession* callerSession = EngineComponent().FindSession(table_.GetSessionName());
  callerSession->SetActive(true);
  TSortBudgetShare budget(jobCount);

  std::mutex lock;
  std::condition_variable changed;
  bool closing = false;
  std::vector<TJob> jobs(jobCount);

  // Hands the caller's passwords on to a job's session (which its thread is
  // not using, or is waiting in).
  auto takePasswords = [callerSession](TZEPRIMSession& session) {
    for (const std::string& text : callerSession->PasswordTexts()) {
      const auto& held = session.PasswordTexts();
      if (std::find(held.begin(), held.end(), text) == held.end()) session.AddPassword(text);
    }
  };

  auto work = [&](TJob& job) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return closing || job.Slot != SIZE_MAX; });
      if (job.Slot == SIZE_MAX) return;
      TTableSlot& slot = slots[job.Slot];
      guard.unlock();
      auto emit = [&](std::function<void()> event) {
        std::lock_guard<std::mutex> g(lock);
        slot.Events.push_back(std::move(event));
        changed.notify_all();
      };
      try {
        ConvertTable(*job.Table, slot, emit);
      } catch (...) {
        slot.RunFailure = std::current_exception();
      }
      guard.lock();
      slot.Finished = true;
      job.Slot = SIZE_MAX;
      changed.notify_all();
    }
  };

  const std::string base = "ConversionJob" + std::to_string(gJobSessions.fetch_add(1)) + "_";
  for (size_t i = 0; i < jobCount; ++i) {
    TJob& job = jobs[i];
    job.Session = std::make_unique<TZEPRIMSession>();
    job.Session->SetSessionName(base + std::to_string(i + 1));
    job.Session->SetPrivateDir(callerSession->GetPrivateDir());
    job.Session->SetProgressSteps(callerSession->GetProgressSteps());
    job.Session->SetLockRetryCount(callerSession->GetLockRetryCount());
    job.Session->SetLockWaitTime(callerSession->GetLockWaitTime());
    job.Session->SetLockProtocol(callerSession->GetLockProtocol());
    job.Session->SetStrictChangeDetection(callerSession->GetStrictChangeDetection());
    job.Session->SetForceBufferFlush(callerSession->GetForceBufferFlush());
    job.Session->SetActive(true);
    // A password the job's session lacks: the caller's thread asks the
    // caller's session, as the engine would have asked it.
    job.Session->OnPassword = [&lock, &changed, &closing, &job](TComponent*, bool& found) {
      std::unique_lock<std::mutex> guard(lock);
      job.PasswordAsked = true;
      job.PasswordAnswered = false;
      changed.notify_all();
      changed.wait(guard, [&] { return job.PasswordAnswered || closing; });
      job.PasswordAsked = false;
      found = job.PasswordAnswered && job.PasswordFound;
    };
    job.Table = std::make_unique<TZEPRIMTable>();
    job.Table->SetSessionName(job.Session->GetSessionName());
    job.Table->SetReadOnly(table_.GetReadOnly());
    // Events go to the caller's thread, where the caller's table component
    // passes them on; each temporary file is recorded, durably, before the
    // upgrade makes it.
    job.Table->OnUpgradeProgress = [this, &job, &slots, &lock, &changed](
                                       TComponent*, const std::string& step, uint16_t percent) {
      std::lock_guard<std::mutex> g(lock);
      slots[job.Slot].Events.push_back([this, step, percent] {
        if (table_.OnUpgradeProgress) table_.OnUpgradeProgress(&table_, step, percent);
      });
      changed.notify_all();
    };
    job.Table->OnUpgradeLog = [this, &job, &slots, &lock, &changed](TComponent*,
                                                                    const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      slots[job.Slot].Events.push_back([this, line] {
        if (table_.OnUpgradeLog) table_.OnUpgradeLog(&table_, line);
      });
      changed.notify_all();
    };
    job.Table->OnUpgradeTempFile = [this, &job, &slots, &lock, &changed](TComponent*,
                                                                         const std::string& name) {
      RecordTemporary(name);
      std::lock_guard<std::mutex> g(lock);
      slots[job.Slot].Events.push_back([this, name] {
        if (table_.OnUpgradeTempFile) table_.OnUpgradeTempFile(&table_, name);
      });
      changed.notify_all();
    };
  }
  size_t started = 0;
  for (TJob& job : jobs) {
    try {
      job.Thread = StartThread(work, std::ref(job));
    } catch (const std::system_error&) {
      break;
    }
    ++started;
  }
  // A job whose thread could not start takes no table; with none started
  // nothing was handed out, and the caller's thread converts on its own.
  while (jobs.size() > started) {
    jobs.back().Table.reset();
    jobs.back().Session.reset();
    jobs.pop_back();
  }
  if (jobs.empty()) return false;

  std::exception_ptr stop;
  size_t next = 0, shown = 0;
  std::unique_lock<std::mutex> guard(lock);
  try {
    for (;;) {
      bool acted = false;
      // Password requests, from any job.
      for (TJob& job : jobs) {
        if (!job.PasswordAsked || job.PasswordAnswered) continue;
        const std::string name = slots[job.Slot].Name;
        guard.unlock();
        bool found = false;
        try {
          if (Events.PasswordWanted) Events.PasswordWanted(name);
          found = callerSession->RequestPassword();
          if (found) takePasswords(*job.Session);
        } catch (...) {
          found = false;
          if (!stop) stop = std::current_exception();
        }
        guard.lock();
        job.PasswordFound = found;
        job.PasswordAnswered = true;
        changed.notify_all();
        acted = true;
      }
      // The events of the table whose turn it is, and the turn moves on
      // when all of them are out.
      while (shown < next) {
        TTableSlot& slot = slots[shown];
        if (!slot.Events.empty()) {
          std::function<void()> event = std::move(slot.Events.front());
          slot.Events.pop_front();
          guard.unlock();
          try {
            event();
          } catch (...) {
            if (!stop) stop = std::current_exception();
          }
          guard.lock();
          acted = true;
          continue;
        }
        if (!slot.Finished) break;
        if (slot.RunFailure && !stop) stop = slot.RunFailure;
        ++shown;
        acted = true;
      }
      if (stop && shown == next) break;
      if (shown == slots.size()) break;
      // Tables handed out in the run's order to free jobs.
      while (!stop && next < slots.size()) {
        TTableSlot& slot = slots[next];
        if (slot.Skip) {
          slot.Events.push_back([this, name = slot.Name, reason = slot.SkipReason] {
            if (Events.Skipped) Events.Skipped(name, reason);
          });
          slot.Finished = true;
          ++next;
          acted = true;
          continue;
        }
        auto idle = std::find_if(jobs.begin(), jobs.end(),
                                 [](const TJob& j) { return j.Slot == SIZE_MAX; });
        if (idle == jobs.end()) break;
        // The files of two tables whose names differ only in letter case
        // may be one another's: never at once.
        bool clash = false;
        for (size_t i = shown; i < next; ++i)
          clash = clash || (!slots[i].Finished && slots[i].Stem == slot.Stem);
        if (clash) break;
        guard.unlock();
        try {
          if (Events.BeforeTable) Events.BeforeTable(slot.Name);
          idle->Table->SetActive(false);
          idle->Table->SetDatabaseName(fullDatabase);
          idle->Table->SetTableName(slot.Name);
          takePasswords(*idle->Session);
        } catch (...) {
          stop = std::current_exception();
        }
        guard.lock();
        acted = true;
        if (stop) break;
        idle->Slot = next++;
        changed.notify_all();
      }
      if (stop && shown == next) break;
      if (!acted) changed.wait(guard);
    }
  } catch (...) {
    // Nothing more is handed out; the jobs end the tables they have.
    if (!guard.owns_lock()) guard.lock();
    if (!stop) stop = std::current_exception();
  }
  closing = true;
  changed.notify_all();
  guard.unlock();
  for (TJob& job : jobs) job.Thread.join();
  // The components go on this thread, where they were made.
  for (TJob& job : jobs) {
    job.Table.reset();
    job.Session.reset();
  }
  if (stop) std::rethrow_exception(stop);
  return true;
}

}  // namespace zeprim
