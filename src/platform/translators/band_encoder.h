// The frame of the encoders that compress an image in independent bands
// (PNG's deflate segments, TIFF's strips, JPEG's restart intervals; WebP's
// conversion to its picture) (internal).
//
// BandEncoder is a RowSink: it copies the rows it is given into bands of
// `bandRows` rows (the last may be shorter), hands each full band to
// Compress on one of its worker threads, and passes the results to Emit on
// the caller's thread, in band order, from within Write and Finish. Every
// band arrives with a copy of the row above it (zeros above the first), for
// filters that look one row up. Compress runs on several bands at once and
// must touch nothing but its band, its own output and what belongs to its
// rows alone (WebP's picture); Emit and End are called one at a time and
// may write the destination. At most a few bands
// per worker are held at once: Write waits for the oldest to be emitted.
//
// With threads 1 (or one band) there are no workers: Compress runs on the
// calling thread. The output does not depend on the thread count, since
// every band is compressed alone.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_BAND_ENCODER_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_BAND_ENCODER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <korvane/platform/DataIO.h>

#include "io/row_sink.h"

namespace korvane_internal {

struct Band {
  uint32_t index;  // 0 for the band at the top
  uint32_t first;  // its first row in the image
  uint32_t rows;
  size_t rowBytes;
  uint8_t* above;   // the row above the first (zeros for band 0); may be changed
  uint8_t* pixels;  // rows * rowBytes bytes, right after `above`; may be changed
  uint32_t count;   // bands of the image

  bool last() const { return index + 1 == count; }
};

// What Compress gives back for a band.
struct BandOutput {
  std::vector<uint8_t> bytes;
  uint32_t checksum = 0;  // the encoder's own use (PNG: the Adler-32 of the data)
  uint64_t length = 0;    // the encoder's own use (PNG: the bytes checksummed)
};

// The checks every codec's OpenSink starts with: a destination, and a size
// and layout as RowFormat allows them; kInvalidArgument otherwise.
korvane::Status check_sink(const korvane::detail::RowFormat& format,
                           const BPositionIO* destination);

class BandEncoder : public korvane::detail::RowSink {
 public:
  ~BandEncoder() override;
  korvane::Status Write(const uint8_t* rows, size_t stride, uint32_t count) final;
  korvane::Status Finish() final;

 protected:
  // threads 0: available_threads().
  BandEncoder(const korvane::detail::RowFormat& format, uint32_t bandRows, unsigned threads);

  virtual korvane::Status Compress(Band& band, BandOutput* out) = 0;
  virtual korvane::Status Emit(const Band& band, BandOutput& output) = 0;
  virtual korvane::Status End() = 0;

  // Derived destructors call this first: no Compress may run on a half
  // destroyed object.
  void StopWorkers();

  const korvane::detail::RowFormat& Format() const { return fFormat; }
  uint32_t BandRows() const { return fBandRows; }

 private:
  struct Job {
    Band band;
    std::vector<uint8_t> input;  // the row above, then the band's rows
    BandOutput output;
    korvane::Status status;
    bool started = false, done = false;
  };

  korvane::Status Fail(korvane::Status status);
  korvane::Status Submit();
  // Emits the finished bands at the front, waiting until at most `most`
  // are held.
  korvane::Status Drain(size_t most);
  void RunJob(Job* job);
  void Work();
  std::unique_ptr<Job> NewJob(uint32_t index);

  korvane::detail::RowFormat fFormat;
  size_t fRowBytes;
  uint32_t fBandRows, fBandCount;
  unsigned fThreads;
  size_t fMaxHeld;
  uint32_t fRowsIn = 0;                      // rows taken so far
  std::unique_ptr<Job> fFilling;             // the band being filled
  std::vector<std::vector<uint8_t>> fSpare;  // input buffers of emitted bands
  std::vector<uint8_t> fLastRow;             // of the band submitted last, as it came
  korvane::Status fError;
  bool fFinished = false;

  std::mutex fLock;
  std::condition_variable fWork, fDone;
  std::deque<std::unique_ptr<Job>> fQueue;  // submitted, not yet emitted, in order
  bool fStop = false;
  std::vector<std::thread> fWorkers;
};

}  // namespace korvane_internal

#endif
