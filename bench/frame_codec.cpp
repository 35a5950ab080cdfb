// Type-400 frame build and parse against a plain copy of the same bytes, both allocating and
// into a buffer allocated once; prints the ratios.
// GCC 12 misreads the copy bounds in the timing loop (a known false positive at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchmarkUsage.h"
#include "Galvent/Tunnel/Base/Q5Protocol.h"

namespace {
// Returns n bytes whose values follow i * 7 wrapped to a byte, so the payload is not all one
// value. For example, index 40 gives 280 mod 256 = 24. Every loop gets the same content for a
// given size.
std::vector<uint8_t> ipPacket(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// Baseline for BM_BuildParse: each iteration allocates a fresh vector of header-plus-packet size
// and copies the packet in at byte 41, so only allocation and copying are timed.
void BM_Copy(benchmark::State& state) {
  auto packet = ipPacket(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The same allocation and byte count a frame costs, without the header work.
    std::vector<uint8_t> out(Q5Protocol::kHeaderSize + Q5Protocol::kIPPacketHeaderSize +
                             packet.size());
    std::copy(packet.begin(), packet.end(), out.begin() + 41);
    // DoNotOptimize on the data plus ClobberMemory keep the compiler from dropping the buffer or
    // the copy as unused.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Only packet bytes count as processed, not header bytes, so all four benchmarks report
  // throughput over the same payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each iteration builds a whole frame for one fixed path, then reads back its type and body. Both
// results go to DoNotOptimize so neither parse is removed.
void BM_BuildParse(benchmark::State& state) {
  auto packet = ipPacket(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame = Q5Protocol::IPPacketWithExit("3-7", 0x3344, 0x1122, 42, 1, "203.0.113.9", packet);
    auto type = Q5Protocol::lookupTypeWithPacket(*frame);
    auto body = Q5Protocol::unwrapDataWithPacket(*frame);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(body);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same bytes copied into a buffer allocated once, as a frame sent from a reused buffer.
void BM_CopyInto(benchmark::State& state) {
  auto packet = ipPacket(static_cast<size_t>(state.range(0)));
  // 2048 bytes cover the larger registered size: 41 + 1400 = 1441, so the memcpy stays inside the
  // buffer for both arguments.
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    std::memcpy(out.data() + 41, packet.data(), packet.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The path's header built once; each frame encoded into the reused buffer and parsed back.
void BM_EncodeParse(benchmark::State& state) {
  auto packet = ipPacket(static_cast<size_t>(state.range(0)));
  // The buffer is allocated once outside the loop, so iterations time only encoding and parsing,
  // not allocation.
  std::vector<uint8_t> out(2048);
  // The header is built once for the path and reused by every iteration; only encodeIPPacket runs
  // per frame.
  auto header = *Q5Protocol::IPPacketHeaderWithExit("3-7", 0x3344, 0x1122, 42, 1, "203.0.113.9");
  for (auto _ : state) {
    // encodeIPPacket returns the number of bytes it wrote. The span covers only those n bytes, so
    // the parsers never see the unused tail of the 2048-byte buffer.
    size_t n = Q5Protocol::encodeIPPacket(out, header, packet);
    auto frame = std::span<const uint8_t>(out.data(), n);
    auto type = Q5Protocol::lookupTypeWithPacket(frame);
    auto body = Q5Protocol::unwrapDataWithPacket(frame);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(body);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each benchmark runs at 60 and 1400 packet bytes, the same two sizes that main's ratio loop
// times.
BENCHMARK(BM_Copy)->Arg(60)->Arg(1400);
BENCHMARK(BM_BuildParse)->Arg(60)->Arg(1400);
BENCHMARK(BM_CopyInto)->Arg(60)->Arg(1400);
BENCHMARK(BM_EncodeParse)->Arg(60)->Arg(1400);

// Times both loops once more outside the framework so the ratio comes from one run.
enum class Loop { kCopy, kCodec, kCopyInto, kEncodeInto };

// Runs one loop kind kRounds times and returns the mean nanoseconds per round; for example,
// 200,000 rounds taking 40 ms give 200 ns. Packet, buffer and header are made before start is
// read, so setup is not timed.
double nsPerOp(Loop loop, size_t size) {
  auto packet = ipPacket(size);
  std::vector<uint8_t> reused(2048);
  auto header = *Q5Protocol::IPPacketHeaderWithExit("3-7", 1, 2, 42, 1, "203.0.113.9");
  constexpr int kRounds = 200000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    switch (loop) {
      // This case builds a fresh frame each round and parses only its body; unlike BM_BuildParse,
      // it times no type lookup.
      case Loop::kCodec: {
        auto frame = Q5Protocol::IPPacketWithExit("3-7", 1, 2, 42, 1, "203.0.113.9", packet);
        auto body = Q5Protocol::unwrapDataWithPacket(*frame);
        benchmark::DoNotOptimize(body);
        break;
      }
      case Loop::kCopy: {
        // Leaves 41 bytes of room ahead of the packet, matching the copy offset on the next line.
        std::vector<uint8_t> out(41 + packet.size());
        std::copy(packet.begin(), packet.end(), out.begin() + 41);
        benchmark::DoNotOptimize(out.data());
        break;
      }
      // Reuses the buffer and the header that were built before the timer started.
      case Loop::kEncodeInto: {
        size_t n = Q5Protocol::encodeIPPacket(reused, header, packet);
        auto body = Q5Protocol::unwrapDataWithPacket(std::span<const uint8_t>(reused.data(), n));
        benchmark::DoNotOptimize(body);
        break;
      }
      case Loop::kCopyInto:
        std::memcpy(reused.data() + 41, packet.data(), packet.size());
        benchmark::DoNotOptimize(reused.data());
        break;
    }
    // Runs after every case, so each round ends with the same memory barrier.
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / kRounds;
}
}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: frame_codec [--benchmark_...]\n"
      "Type-400 frame build and parse against a plain copy; prints the ratios.\n";
  // A result of zero or more means initBenchmark already handled the command line, and the program
  // exits with that code; a negative value lets the benchmarks run.
  if (int rc = cli::initBenchmark(&argc, argv, kUsage); rc >= 0) return rc;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (size_t size : {size_t{60}, size_t{1400}}) {
    // Ratio of allocating build+parse to allocating copy. For example, 150 ns against 50 ns prints
    // 3.00, so a higher value means the codec costs more.
    double copy = nsPerOp(Loop::kCopy, size), codec = nsPerOp(Loop::kCodec, size);
    std::printf("frame_codec ratio (build+parse / copy), %zu-byte packet: %.2f\n", size,
                codec / copy);
    // This ratio is inverted: copy time over encode time. For example, memcpy at 20 ns and
    // encode+parse at 80 ns print 0.25x, so values nearer 1 mean encoding comes closer to a bare
    // copy.
    double into = nsPerOp(Loop::kCopyInto, size), encode = nsPerOp(Loop::kEncodeInto, size);
    std::printf(
        "frame_codec speed of encode+parse into a reused buffer / memcpy into it, %zu-byte "
        "packet: %.2fx\n",
        size, into / encode);
  }
  return 0;
}
