// One frame of screen sharing: capture::capture_frame of a 1920x1080 screen at width 1280 (a
// connection of its own, RandR listing, GetImage, triangle-filter scaling to 1280x720, baseline
// JPEG), next to libjpeg-turbo alone (its TurboJPEG API, quality 80, 4:4:4) encoding the same
// 1920x1080 pixels once they are in memory. Prints both rates in frames per second and their
// ratio; the goal is at least 0.8. libjpeg-turbo encoding the 1280x720 frame is printed too,
// to show what the scaling costs.
//
// The screen is painted first with a picture that compresses like a desktop with photos and
// text (gradients, noise and sharp stripes), so that neither side gets a blank screen for free.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" <build>/bench/capture/bench_capture
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../support/table.hpp"
#include "capture/capture.hpp"
#include "capture/image.hpp"
#include "capture/x11.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFrameWidth = 1280;

// Covers the screen with a window showing the test picture. Keeps the connection open (the
// server would reset without a client).
bool paint_screen(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen->width_in_pixels != kWidth || screen->height_in_pixels != kHeight ||
      screen->root_depth != 24) {
    return false;
  }
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {0, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  std::mt19937 noise(7);
  constexpr std::uint32_t kStrip = 32;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kStrip * 4);
  for (std::uint32_t top = 0; top < kHeight; top += kStrip) {
    for (std::uint32_t y = 0; y < kStrip; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint32_t gy = top + y;
        std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        const int grain = static_cast<int>(noise() % 24) - 12;
        const bool text = x < 900 && (gy / 14) % 3 == 0 && (x / 5 + gy / 7) % 4 != 0;
        const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
        p[0] = text ? 30 : clamp(static_cast<int>(x * 255 / kWidth) + grain);    // blue
        p[1] = text ? 30 : clamp(static_cast<int>(gy * 255 / kHeight) + grain);  // green
        p[2] = text ? 30 : clamp(static_cast<int>((x + gy) % 256) + grain);      // red
        p[3] = 0;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kWidth, kStrip, 0,
                  static_cast<std::int16_t>(top), 0, 24, static_cast<std::uint32_t>(pixels.size()),
                  pixels.data());
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return true;
}

std::string& source() {
  static std::string id;
  return id;
}

// The screen's pixels as capture grabs them (BGRX rows).
const capture::Image& pixels() {
  static const capture::Image image = [] {
    auto connection = capture::x11::Connection::open();
    if (!connection) std::abort();
    auto monitors = connection->monitors();
    if (!monitors || monitors->empty()) std::abort();
    auto grabbed = connection->grab(monitors->front());
    if (!grabbed) std::abort();
    return *grabbed;
  }();
  return image;
}

// libjpeg-turbo on its own: quality 80, no chroma subsampling, into a buffer it never has to
// grow.
class Peer {
 public:
  Peer() : handle_(tjInitCompress()), buffer_(tjBufSize(kWidth, kHeight, TJSAMP_444)) {}
  ~Peer() { tjDestroy(handle_); }
  unsigned long encode(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, int format) {
    unsigned char* out = buffer_.data();
    unsigned long size = buffer_.size();
    if (tjCompress2(handle_, rows, static_cast<int>(width), static_cast<int>(stride),
                    static_cast<int>(height), format, &out, &size, TJSAMP_444, 80,
                    TJFLAG_NOREALLOC) != 0) {
      std::abort();
    }
    return size;
  }

 private:
  tjhandle handle_;
  std::vector<unsigned char> buffer_;
};

double capture_once() {
  const auto t0 = std::chrono::steady_clock::now();
  auto frame = capture::capture_frame(source(), kFrameWidth);
  if (!frame) std::abort();
  benchmark::DoNotOptimize(frame->data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peer_once(Peer& peer, const capture::Image& image) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(
      peer.encode(image.pixels, image.width, image.height, image.stride,
                  image.order == capture::ChannelOrder::bgra ? TJPF_BGRX : TJPF_RGBX));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CaptureFrame(benchmark::State& state) {
  for (auto _ : state) capture_once();
}
BENCHMARK(BM_CaptureFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibjpegTurbo1920(benchmark::State& state) {
  Peer peer;
  for (auto _ : state) peer_once(peer, pixels());
}
BENCHMARK(BM_LibjpegTurbo1920)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibjpegTurbo1280(benchmark::State& state) {
  Peer peer;
  const capture::Image scaled = capture::resize(pixels(), {kFrameWidth, 720});
  for (auto _ : state) peer_once(peer, scaled);
}
BENCHMARK(BM_LibjpegTurbo1280)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0 || !paint_screen(c)) {
    std::fprintf(stderr,
                 "needs an X server with one 1920x1080 screen of depth 24:\n"
                 "  xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n",
                 argv[0]);
    return 1;
  }
  const auto listed = capture::sources();
  if (!listed || listed->as_array().empty()) return 1;
  source() = std::string(listed->as_array().at(0).at("id").as_string());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  // The ratio from rounds that alternate the two, each side the median of its rounds.
  constexpr int kRounds = 31;
  Peer peer;
  const capture::Image scaled = capture::resize(pixels(), {kFrameWidth, 720});
  std::vector<double> ours, full, small;
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(capture_once());
    full.push_back(peer_once(peer, pixels()));
    small.push_back(peer_once(peer, scaled));
  }
  const double ours_fps = 1.0 / median(ours);
  const double full_fps = 1.0 / median(full);
  const double small_fps = 1.0 / median(small);
  std::printf(
      "capture_frame 1920x1080 -> 1280x720: %.1f frames/s; libjpeg-turbo encoding the same "
      "1920x1080 pixels: %.1f frames/s; ratio %.2f (goal >= 0.80)\n",
      ours_fps, full_fps, ours_fps / full_fps);
  bench_table::row("screen sharing frame, 1920×1080 captured → 1280×720 JPEG",
                   bench_table::format("%.1f frames/s", ours_fps),
                   bench_table::format("libjpeg-turbo encoding 1920×1080 %.1f frames/s", full_fps),
                   ours_fps / full_fps, "≥ 0.8×", ours_fps / full_fps >= 0.8);
  std::printf("libjpeg-turbo encoding the 1280x720 frame alone: %.1f frames/s\n", small_fps);
  benchmark::Shutdown();
  xcb_disconnect(c);
  return 0;
}
