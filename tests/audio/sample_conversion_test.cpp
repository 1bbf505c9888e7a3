#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/capture_callbacks.hpp"
#include "audio/sample_conversion.hpp"
#include "recorded_log.hpp"

namespace {

using namespace tl::audio;
using tl::test::recorded_log;

TEST(SampleConversion, FloatAndUnsignedSamples) {
  struct F32Case {
    float in;
    std::int16_t out;
  };
  const F32Case f32[] = {
      {1.5f, 32767},
      {-1.0f, -32767},
      {0.99999f, 32766},
      {-3.0f, -32767},
      {0.0f, 0},
      {-0.5f, -16383},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : f32) EXPECT_EQ(convert_f32(c.in), c.out) << c.in;

  EXPECT_EQ(convert_u16(0), -32768);
  EXPECT_EQ(convert_u16(32768), 0);
  EXPECT_EQ(convert_u16(65535), 32767);
}

TEST(SampleConversion, I32Modes) {
  struct Case {
    std::int32_t in;
    I32Conversion mode;
    std::int16_t out;
  };
  const Case cases[] = {
      {1000, I32Conversion::direct, 1000},
      {70000, I32Conversion::direct, 32767},
      {-70000, I32Conversion::direct, -32768},
      {0x7FFFFF, I32Conversion::shift8, 32767},
      {-0x800000, I32Conversion::shift8, -32768},
      {0x1000000, I32Conversion::shift8, 32767},  // louder than 24 bits: clamped
      {std::numeric_limits<std::int32_t>::max(), I32Conversion::shift16, 32767},
      {std::numeric_limits<std::int32_t>::min(), I32Conversion::shift16, -32768},
      {-1, I32Conversion::shift16, -1},  // arithmetic shift
  };
  for (const auto& c : cases) EXPECT_EQ(convert_i32(c.in, c.mode), c.out) << c.in;
}

TEST(SampleConversion, I32SettingIsExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string_view> setting;
    I32Conversion mode;
  };
  const Case cases[] = {
      {"direct", I32Conversion::direct},        {"shift8", I32Conversion::shift8},
      {"shift16", I32Conversion::shift16},      {"SHIFT16", I32Conversion::undecided},
      {" shift8", I32Conversion::undecided},    {"auto", I32Conversion::undecided},
      {std::nullopt, I32Conversion::undecided},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i32_conversion(c.setting), c.mode) << c.setting.value_or("(none)");
}

TEST(SampleConversion, I32DecisionFromTheLoudestSample) {
  struct Case {
    std::vector<std::int32_t> buffer;
    I32Conversion mode;
  };
  const Case cases[] = {
      {{0, 0, 0}, I32Conversion::undecided}, {{5, -32767}, I32Conversion::direct},
      {{32768}, I32Conversion::shift8},      {{-0x800000}, I32Conversion::shift8},
      {{0x800001}, I32Conversion::shift16},  {{std::numeric_limits<std::int32_t>::min()}, I32Conversion::shift16},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_i32_conversion(c.buffer), c.mode) << c.buffer.front();
}

TEST(CaptureCallbacks, ConvertInChunksOf1024) {
  std::vector<float> in(2500, 0.25f);
  std::vector<std::size_t> chunks;
  convert_in_chunks(std::span<const float>(in), convert_f32,
                    [&](std::span<const std::int16_t> c) { chunks.push_back(c.size()); });
  EXPECT_EQ(chunks, (std::vector<std::size_t>{1024, 1024, 452}));
}

std::vector<std::int16_t> drain(CaptureRing& ring) {
  std::vector<std::int16_t> out(ring.capacity());
  out.resize(ring.take(out));
  return out;
}

TEST(CaptureCallbacks, EveryFormatLandsInTheRingAs16Bits) {
  auto ring = std::make_shared<CaptureRing>(8000);
  auto producer = std::make_shared<RingProducer>(ring);
  const std::int16_t i16[] = {1, -2, 3};
  const std::uint16_t u16[] = {0, 32768, 65535};
  const float f32[] = {1.5f, -1.0f, 0.99999f};
  capture_input_i16(*producer, i16);
  capture_input_u16(*producer, u16);
  capture_input_f32(*producer, f32);
  capture_input_f32(*producer, {});  // an empty buffer pushes nothing
  EXPECT_EQ(drain(*ring), (std::vector<std::int16_t>{1, -2, 3, -32768, 0, 32767, 32767, -32767, 32766}));

  // The callbacks for the four formats the capture builds, none for others.
  using tl::audio_io::SampleFormat;
  for (auto f : {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F32}) {
    auto cb = make_capture_callback(f, producer, std::nullopt);
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(tl::audio_io::data_callback_format(*cb), f);
  }
  EXPECT_FALSE(make_capture_callback(SampleFormat::I8, producer, std::nullopt).has_value());
  EXPECT_FALSE(make_capture_callback(SampleFormat::F64, producer, std::nullopt).has_value());
}

// An I32 stream in auto mode stays undecided through silent buffers (pushed as
// silence) and decides on the first buffer holding sound, logging its first
// samples then; an explicit mode logs the range of the first buffer.
TEST(CaptureCallbacks, I32FirstBufferDecision) {
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    std::vector<std::vector<std::int32_t>> buffers;
    std::vector<std::int16_t> pushed;
    std::size_t first10_lines, range_lines;
  };
  const Case cases[] = {
      {"24-bit after silence",
       std::nullopt,
       {{0, 0}, {0x400000, -0x400000}, {0x100}},
       {0, 0, 0x4000, -0x4000, 1},
       1,
       0},
      {"32-bit after silence", std::nullopt, {{0, 0}, {}, {0x40000000}, {0x10000}}, {0, 0, 0x4000, 1}, 1, 0},
      {"16-bit values", std::nullopt, {{1000, -1000}, {0x40000000}}, {1000, -1000, 32767}, 1, 0},
      {"only silence", std::nullopt, {{0, 0, 0}, {0}}, {0, 0, 0, 0}, 0, 0},
      {"explicit shift16", "shift16", {{0, 0}, {0x10000}}, {0, 0, 1}, 1, 1},
      {"capitalised is auto", "SHIFT16", {{0x10000}}, {0x100}, 1, 0},
  };
  for (const auto& c : cases) {
    auto ring = std::make_shared<CaptureRing>(1000);
    auto producer = std::make_shared<RingProducer>(ring);
    auto cb = make_capture_callback(tl::audio_io::SampleFormat::I32, producer, c.setting);
    auto& fn = std::get<std::function<void(std::span<const std::int32_t>)>>(*cb);
    const auto mark = recorded_log().mark();
    for (const auto& b : c.buffers) fn(b);
    EXPECT_EQ(drain(*ring), c.pushed) << c.what;
    EXPECT_EQ(recorded_log().count("src_core::managers::audio_capture I32 audio samples (first 10): [", mark),
              c.first10_lines)
        << c.what;
    EXPECT_EQ(recorded_log().count("I32 range: min=", mark), c.range_lines) << c.what;
  }
  // The lines themselves.
  auto ring = std::make_shared<CaptureRing>(1000);
  auto producer = std::make_shared<RingProducer>(ring);
  I32StreamState state(std::string("shift8"));
  const auto mark = recorded_log().mark();
  std::vector<std::int32_t> twelve{-5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  capture_input_i32(*producer, state, twelve);
  EXPECT_EQ(recorded_log().count("I32 audio samples (first 10): [-5, 1, 2, 3, 4, 5, 6, 7, 8, 9]", mark), 1u);
  EXPECT_EQ(recorded_log().count("I32 range: min=-5, max=11, using 'shift8' conversion mode", mark), 1u);
}

}  // namespace
