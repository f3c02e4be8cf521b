// Downloads of an update run's files, as its plan says: what every download works with, made
// once by the run (the plan, the loop's way to the server, the install batch, the progress and
// the connections fetching ahead), and the whole-file download with range resume.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/install_batch.hpp"
#include "engine/plan.hpp"
#include "engine/progress.hpp"
#include "engine/transfer.hpp"

namespace mk {

class FetchAhead;

struct DownloadRun {
  RunPlan& plan;
  ObjectFetcher& fetcher;  // the loop's own requests, which a pause ends
  InstallBatch& installs;
  Progress& progress;
  FetchAhead* ahead = nullptr;  // null: nothing is fetched ahead
};

// Downloads plan.files[i], a file without chunks: up to six attempts, resuming its .part, then
// the whole-file check and the hand-over to the install batch. Bytes of an earlier run that fail
// the check are dropped and the file fetched once from its first byte before it is damaged.
Error downloadWhole(DownloadRun& run, std::size_t i);

// A progress for one run: the run's sink and pause switch, time from its clock.
Progress newProgress(const Engine& e, std::int64_t total);

// Checks hash, taken from the bytes of a finished .part as they were written, against the
// file's size and digest (deleting the .part and failing with damaged when they differ) and
// hands the .part to installs, which puts it in place of the target and records it.
Error installPart(InstallBatch& installs, const FilePlan& plan, const manifest::FileHash& hash,
                  std::string_view damaged);

}  // namespace mk
