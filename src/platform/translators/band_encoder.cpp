/*
 * Cuts rows arriving in pieces of any size into fixed-height bands and hands their compressed
 * output on in image order. Write copies rows into the band being filled; a full band passes
 * through Submit into a queue, where workers, or the calling thread when there are none, run
 * Compress. Drain takes finished bands off the front only, so a band that finishes early waits for
 * those before it. The queue, its started and done flags and fStop are shared under fLock; the
 * first error is kept and returned by later calls.
 */
#include "band_encoder.h"

#include <korvane/engine/Sharpen.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace korvane_internal {

using korvane::ErrorCode;
using korvane::Status;

namespace {

// Bands held per worker, in work or waiting: two keep every worker busy
// while the caller fills the next band.
constexpr size_t kHeldPerWorker = 2;

Status invalid(const std::string& reason) { return Status(ErrorCode::kInvalidArgument, reason); }

}  // namespace

Status check_sink(const korvane::detail::RowFormat& format, const BPositionIO* destination) {
  if (destination == nullptr || format.width == 0 || format.height == 0 || format.channels < 1 ||
      format.channels > 4 || (format.bitDepth != 8 && format.bitDepth != 16))
    return invalid("nothing to encode");
  return Status::Ok();
}

// Bands are counted rounding up: 100 rows in bands of 32 give (100 + 31) / 32 = 4, the last with 4
// rows. Threads beyond the band count would stay idle, so 8 wanted become 4 here, and fMaxHeld is
// 8. A single thread counts as 0, which makes Submit compress in place.
BandEncoder::BandEncoder(const korvane::detail::RowFormat& format, uint32_t bandRows,
                         unsigned threads)
    : fFormat(format),
      fRowBytes(format.rowBytes()),
      fBandRows(std::max<uint32_t>(1, std::min(bandRows, format.height))),
      fBandCount(format.height == 0 ? 0 : (format.height + fBandRows - 1) / fBandRows) {
  const unsigned wanted = threads == 0 ? korvane::available_threads() : threads;
  fThreads = std::min<unsigned>(wanted, fBandCount);
  if (fThreads <= 1) fThreads = 0;
  fMaxHeld = std::max<size_t>(1, fThreads * kHeldPerWorker);
}

BandEncoder::~BandEncoder() { StopWorkers(); }

// A band being compressed is completed before its worker leaves, but bands not yet started are
// abandoned. A second call finds no workers and does nothing.
void BandEncoder::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStop = true;
  }
  fWork.notify_all();
  for (std::thread& t : fWorkers) t.join();
  fWorkers.clear();
}

Status BandEncoder::Fail(Status status) {
  if (fError.ok()) fError = std::move(status);
  return fError;
}

std::unique_ptr<BandEncoder::Job> BandEncoder::NewJob(uint32_t index) {
  std::unique_ptr<Job> job(new Job);
  Band& b = job->band;
  b.index = index;
  b.count = fBandCount;
  b.first = index * fBandRows;
  b.rows = std::min(fBandRows, fFormat.height - b.first);
  b.rowBytes = fRowBytes;
  // Reusing an emitted band's buffer saves an allocation per band.
  if (!fSpare.empty()) {
    job->input.swap(fSpare.back());
    fSpare.pop_back();
  }
  // One extra row at the front holds the row above, so `above` and `pixels` lie in one block.
  job->input.resize((size_t(b.rows) + 1) * fRowBytes);
  b.above = job->input.data();
  b.pixels = b.above + fRowBytes;
  if (index == 0)
    std::memset(b.above, 0, fRowBytes);
  else
    std::memcpy(b.above, fLastRow.data(), fRowBytes);
  return job;
}

// An exception leaving a worker thread would end the process, so running out of memory becomes the
// job's status, which Drain reports at the band's turn.
void BandEncoder::RunJob(Job* job) {
  try {
    job->status = Compress(job->band, &job->output);
  } catch (const std::bad_alloc&) {
    job->status = Status(ErrorCode::kNoMemory, "out of memory encoding the image");
  }
}

void BandEncoder::Work() {
  std::unique_lock<std::mutex> lock(fLock);
  for (;;) {
    Job* job = nullptr;
    fWork.wait(lock, [&] {
      if (fStop) return true;
      for (const std::unique_ptr<Job>& j : fQueue)
        if (!j->started) {
          job = j.get();
          return true;
        }
      return false;
    });
    if (fStop) return;
    // Set before the lock is released, so that no other worker picks the same job. The pointer
    // stays valid meanwhile because Drain removes only jobs that are done.
    job->started = true;
    lock.unlock();
    RunJob(job);
    lock.lock();
    job->done = true;
    fDone.notify_all();
  }
}

Status BandEncoder::Drain(size_t most) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(fLock);
      // Waits on the front job alone: if band 3 finishes before band 2, the wait goes on. Once
      // below the limit, finished bands are still emitted, but without waiting.
      if (fQueue.size() > most) fDone.wait(lock, [&] { return fQueue.front()->done; });
      if (fQueue.empty() || !fQueue.front()->done) return Status::Ok();
      job = std::move(fQueue.front());
      fQueue.pop_front();
    }
    if (!job->status.ok()) return Fail(job->status);
    // Emit runs without the lock, so workers can take and finish bands while the destination is
    // written.
    Status s = Emit(job->band, job->output);
    if (!s.ok()) return Fail(s);
    // A shorter last band's buffer is not worth keeping, as no band follows it.
    if (job->band.rows == fBandRows) fSpare.push_back(std::move(job->input));
  }
}

Status BandEncoder::Submit() {
  std::unique_ptr<Job> job = std::move(fFilling);
  const Band& b = job->band;
  // The last row is saved before the job is queued, since Compress may change the pixels in place
  // and the next band needs the row as it came.
  if (!b.last()) {
    fLastRow.resize(fRowBytes);
    std::memcpy(fLastRow.data(), b.pixels + size_t(b.rows - 1) * fRowBytes, fRowBytes);
  }
  if (fThreads > 0 && fWorkers.empty()) {
    try {
      for (unsigned i = 0; i < fThreads; i++) fWorkers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those that started do the work.
      if (fWorkers.empty()) fThreads = 0;
    }
  }
  if (fThreads == 0) {
    RunJob(job.get());
    job->started = job->done = true;
    std::lock_guard<std::mutex> lock(fLock);
    fQueue.push_back(std::move(job));
  } else {
    std::lock_guard<std::mutex> lock(fLock);
    fQueue.push_back(std::move(job));
  }
  fWork.notify_one();
  return Drain(fThreads == 0 ? 0 : fMaxHeld);
}

Status BandEncoder::Write(const uint8_t* rows, size_t stride, uint32_t count) {
  if (!fError.ok()) return fError;
  if (fFinished) return Fail(invalid("rows written after the end of the image"));
  if (count == 0) return Status::Ok();
  if (rows == nullptr || stride < fRowBytes) return Fail(invalid("no rows to write"));
  // fRowsIn never exceeds the height, so the subtraction cannot wrap.
  if (count > fFormat.height - fRowsIn) return Fail(invalid("more rows than the image has"));
  try {
    while (count > 0) {
      if (!fFilling) fFilling = NewJob(fRowsIn / fBandRows);
      Band& b = fFilling->band;
      const uint32_t have = fRowsIn - b.first;
      // Takes what still fits in the band. With bands of 32 and 30 rows in, a write of 10 puts 2
      // rows in band 0, submits it, and starts band 1 with the other 8.
      const uint32_t n = std::min(count, b.rows - have);
      uint8_t* to = b.pixels + size_t(have) * fRowBytes;
      if (stride == fRowBytes) {
        std::memcpy(to, rows, size_t(n) * fRowBytes);
      } else {
        for (uint32_t i = 0; i < n; i++)
          std::memcpy(to + i * fRowBytes, rows + i * stride, fRowBytes);
      }
      rows += stride * n;
      count -= n;
      fRowsIn += n;
      if (have + n == b.rows) {
        Status s = Submit();
        if (!s.ok()) return s;
      }
    }
  } catch (const std::bad_alloc&) {
    return Fail(Status(ErrorCode::kNoMemory, "out of memory encoding the image"));
  }
  return Status::Ok();
}

Status BandEncoder::Finish() {
  if (!fError.ok()) return fError;
  if (fFinished) return Fail(invalid("the image was finished already"));
  if (fRowsIn != fFormat.height)
    return Fail(invalid("only " + std::to_string(fRowsIn) + " of the image's " +
                        std::to_string(fFormat.height) + " rows were written"));
  // Must come before StopWorkers: a stopped worker takes no more jobs, and Drain would wait
  // forever for a band never started.
  Status s = Drain(0);
  if (!s.ok()) return s;
  StopWorkers();
  fFinished = true;
  s = End();
  if (!s.ok()) return Fail(s);
  return Status::Ok();
}

}  // namespace korvane_internal
