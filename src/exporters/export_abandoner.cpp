/*
 * Turns each exporter that is gone into one repeating scheduler job that reports its unfinished
 * exports through an AgentRunner of its own. AbandonAllBut finds such exporters in the journal and
 * hands them to Abandon, which keeps one entry per exporter ID under the lock. The destructor
 * takes the entries out and cancels their jobs.
 */
#include "exporters/export_abandoner.h"

#include <fmt/format.h>

#include "logging/guard.h"

namespace nolvo::exporters {

using logging::F;

ExportAbandoner::ExportAbandoner(Scheduler& scheduler, ExportCalls& calls, ExportRecords& records, const Context& ctx,
                                 logging::Logger appLogger, std::chrono::milliseconds interval)
    : scheduler_(scheduler),
      calls_(calls),
      records_(records),
      ctx_(ctx),
      logger_(std::move(appLogger)),
      interval_(interval) {}

ExportAbandoner::~ExportAbandoner() {
  // Cancelling can wait for a job under way, so the entries are swapped out first and the lock is
  // not held meanwhile.
  std::map<domain::ExporterId, std::shared_ptr<Gone>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(gone_);
  }
  for (auto& [id, entry] : gone) entry->job.Cancel();
}

void ExportAbandoner::Abandon(const domain::Exporter& exporter, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Entries stay until destruction, so a repeated call starts no second job and the first reason
  // stands.
  if (gone_.contains(exporter.ID)) return;
  auto entry = std::make_shared<Gone>();
  entry->reason = reason;
  const logging::Logger log =
      logger_.With({F("project", exporter.ID.ProjectId), F("exporter", exporter.ID.ExporterId)});
  log.Info(fmt::format("Ending the unfinished exports of exporter {}: {}", exporter.ID.String(), reason));
  entry->runner =
      std::make_unique<AgentRunner>(std::make_shared<SharedExporter>(exporter), calls_, records_, nullptr, log);
  // The runner and the reason live as long as the job, which holds the entry.
  entry->job = scheduler_.Paced(
      ctx_,
      [this, raw = entry.get(), log](const Context& ctx) -> std::chrono::nanoseconds {
        // An error means reports are still due: with three due and one refused, the job runs again
        // after interval_ for that one.
        if (auto ended = raw->runner->Abandon(ctx, raw->reason); !ended) {
          if (!ctx.Cancelled()) log.Debug(fmt::format("Exports of a gone exporter not ended yet: {}", ended.error()));
          return interval_;
        }
        return Scheduler::kUntilWoken;  // nothing is left to do
      },
      {.lane = Scheduler::Lane::Network});
  gone_.emplace(exporter.ID, std::move(entry));
}

void ExportAbandoner::AbandonAllBut(const std::function<bool(const domain::ExporterId&)>& keep,
                                    const std::function<std::string(const domain::ExporterId&)>& why) {
  auto exporters = records_.UnfinishedExporters();
  if (!exporters) {
    logger_.Error(fmt::format("Could not read which exporters have unfinished exports: {}", exporters.error()));
    return;
  }
  for (const auto& id : *exporters) {
    if (keep(id)) continue;
    // The journal yields only IDs here, so the record's other fields keep their defaults.
    domain::Exporter exporter;
    exporter.ID = id;
    Abandon(exporter, why(id));
  }
}

}  // namespace nolvo::exporters
