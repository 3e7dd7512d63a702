// Which output device a key names and which configuration is opened, over
// made-up device lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/output.h"

namespace vade::audio {
namespace {

// Builds a device whose display name is derived from its id; def is the device's default format,
// ranges its other supported configurations.
OutputDeviceInfo device(std::string id, std::optional<OutputFormat> def,
                        std::vector<OutputConfigRange> ranges = {}) {
  return OutputDeviceInfo{id, "Name of " + id, def, std::move(ranges)};
}

OutputFormat format(std::uint32_t rate, std::uint16_t channels,
                    SampleFormat f = SampleFormat::f32) {
  return OutputFormat{rate, channels, f};
}

OutputConfigRange range(std::uint16_t channels, SampleFormat f, std::uint32_t lo,
                        std::uint32_t hi) {
  return OutputConfigRange{channels, f, lo, hi};
}

OutputDeviceList list_of(std::vector<OutputDeviceInfo> devices,
                         std::optional<std::size_t> default_index) {
  return OutputDeviceList{true, std::move(devices), default_index};
}

TEST(FindOutputDevice, KeysDefaultsAndMissingDevices) {
  // The default is index 2, "alsa_output.pci", and every key that does not exactly name a device
  // resolves to it.
  const OutputDeviceList list = list_of(
      {device("alsa_output.usb", format(48000, 2)), device("", format(48000, 2)),
       device("alsa_output.pci", format(44100, 2))},
      2);
  struct Case {
    const char* what;
    std::string key;
    std::optional<std::string> id;   // endpoint id of the answer
    // The key of the answer: "out:" followed by the chosen device's id.
    std::optional<std::string> key_out;
  };
  const Case cases[] = {
      {"exact key", "out:alsa_output.usb", "alsa_output.usb", "out:alsa_output.usb"},
      {"empty key gives the default", "", "alsa_output.pci", "out:alsa_output.pci"},
      {"a device no longer connected gives the default", "out:gone", "alsa_output.pci",
       "out:alsa_output.pci"},
      {"the match is exact text", "OUT:alsa_output.usb", "alsa_output.pci",
       "out:alsa_output.pci"},
      {"an input key never names an output", "in:alsa_output.usb", "alsa_output.pci",
       "out:alsa_output.pci"},
      {"a device without an id cannot be named", "out:", "alsa_output.pci",
       "out:alsa_output.pci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<OutputDevice> found = find_output_device(list, c.key);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    EXPECT_EQ(found->device.endpoint_id, *c.id);
    EXPECT_EQ(found->key, *c.key_out);
  }
}

TEST(FindOutputDevice, NoneWithoutADefault) {
  const OutputDeviceList no_default = list_of({device("a", format(48000, 2))}, std::nullopt);
  // Without a default only an exact key finds a device; an empty or unknown key finds none.
  EXPECT_TRUE(find_output_device(no_default, "out:a"));
  EXPECT_FALSE(find_output_device(no_default, ""));
  EXPECT_FALSE(find_output_device(no_default, "out:b"));
  // No audio server: nothing at all.
  EXPECT_FALSE(find_output_device(OutputDeviceList{}, ""));
  // A default whose key cannot be made is still the answer, with an empty key.
  const OutputDeviceList nameless = list_of({device("", format(48000, 2))}, 0);
  std::optional<OutputDevice> found = find_output_device(nameless, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "");
}

TEST(ChooseOutputConfig, RulesOverDeviceDescriptions) {
  using SF = SampleFormat;
  struct Case {
    const char* what;
    OutputDeviceInfo dev;
    bool reopen;
    std::uint32_t engine_rate;
    std::optional<OutputFormat> expect;
  };
  // Without re-open, a default at 48000, 44100 or 32000 is kept as it is. Otherwise 48000, 44100
  // and 32000 are tried in that order, each across all ranges, preferring more channels. On
  // re-open only the engine rate is accepted, from the default or a range.
  const Case cases[] = {
      {"a default at 48000 is taken unchanged", device("d", format(48000, 2, SF::i16)), false,
       48000, format(48000, 2, SF::i16)},
      {"44100 and 32000 are taken as they are", device("d", format(44100, 6, SF::i32)), false,
       48000, format(44100, 6, SF::i32)},
      {"32000 too, whatever the layout", device("d", format(32000, 1, SF::u16)), false, 48000,
       format(32000, 1, SF::u16)},
      {"96000 falls back to 48000 in a stereo range, before an earlier mono one",
       device("d", format(96000, 2, SF::f32),
              {range(1, SF::i16, 8000, 192000), range(2, SF::i32, 44100, 96000)}),
       false, 48000, format(48000, 2, SF::i32)},
      {"a mono range is used when no wider one holds the rate",
       device("d", format(96000, 2), {range(1, SF::i16, 8000, 48000)}), false, 48000,
       format(48000, 1, SF::i16)},
      {"the candidate rates are tried in order: 48000 first",
       device("d", format(96000, 2),
              {range(2, SF::f32, 44100, 44100), range(2, SF::i16, 32000, 48000)}),
       false, 48000, format(48000, 2, SF::i16)},
      {"then 44100", device("d", format(96000, 2), {range(2, SF::f32, 32000, 44100)}), false,
       48000, format(44100, 2, SF::f32)},
      {"range ends are inclusive", device("d", format(8000, 2), {range(2, SF::f32, 1, 32000)}),
       false, 48000, format(32000, 2, SF::f32)},
      {"no candidate rate in any range: no device",
       device("d", format(96000, 2), {range(2, SF::f32, 88200, 192000)}), false, 48000,
       std::nullopt},
      {"no ranges at all", device("d", format(96000, 2)), false, 48000, std::nullopt},
      {"no default configuration",
       device("d", std::nullopt, {range(2, SF::f32, 8000, 192000)}), false, 48000,
       std::nullopt},
      {"a re-open keeps a default at the engine rate", device("d", format(44100, 2)), true,
       44100, format(44100, 2)},
      {"a re-open refuses 48000 when the engine runs at 44100",
       device("d", format(48000, 2), {range(2, SF::f32, 48000, 48000)}), true, 44100,
       std::nullopt},
      {"a re-open looks for the engine rate in the ranges",
       device("d", format(48000, 2), {range(2, SF::i16, 8000, 96000)}), true, 44100,
       format(44100, 2, SF::i16)},
      {"a re-open at an unusual engine rate",
       device("d", format(48000, 2), {range(2, SF::f32, 8000, 384000)}), true, 22050,
       format(22050, 2, SF::f32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each device is alone and is the default, so the empty key resolves to it with key "out:d".
    const OutputDeviceList list = list_of({c.dev}, 0);
    std::optional<OutputConfig> config =
        choose_output_config(list, "", c.reopen, c.engine_rate);
    ASSERT_EQ(config.has_value(), c.expect.has_value());
    if (!config) continue;
    EXPECT_EQ(config->sample_rate, c.expect->sample_rate);
    EXPECT_EQ(config->channels, c.expect->channels);
    EXPECT_EQ(config->format, c.expect->format);
    EXPECT_EQ(config->key, "out:d");
    EXPECT_EQ(config->device.endpoint_id, "d");
  }
}

TEST(ChooseOutputConfig, FollowsTheKeyAndFallsBackToTheDefault) {
  const OutputDeviceList list =
      list_of({device("main", format(48000, 2)), device("usb", format(44100, 2))}, 0);
  // Without re-open, the named device keeps its own 44100 default although the engine runs at
  // 48000.
  std::optional<OutputConfig> usb = choose_output_config(list, "out:usb", false, 48000);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->key, "out:usb");
  EXPECT_EQ(usb->sample_rate, 44100u);

  std::optional<OutputConfig> gone = choose_output_config(list, "out:unplugged", false, 48000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->key, "out:main");

  // An empty list has no default, so no configuration is chosen.
  EXPECT_FALSE(choose_output_config(OutputDeviceList{}, "", false, 48000));
}

}  // namespace
}  // namespace vade::audio
