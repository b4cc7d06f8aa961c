// The ALSA device against the null and file PCMs: opening, the writer thread, pause, stop and volume.
#include "platform/AlsaOutputDevice.h"
#include "platform/DeviceFactory.h"

#include "core/Module.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFrames = 2205; // 50 ms at 44100 Hz

// Renders buffer k (1, 2, ...) as frames of (k, -k) until it has rendered `last`, then stops playing.
class CountingClient : public OutputClient {
  public:
    CountingClient(OutputDevice& device, int last) : device_(device), last_(last) {}

    [[nodiscard]] bool isPlaying() const override { return playing.load(); }

    void renderBuffer() override {
        std::lock_guard lock(mutex_);
        const int k = ++rendered_;
        if (std::this_thread::get_id() != owner_) otherThreadRenders.fetch_add(1);
        auto& buffer = buffers_[static_cast<std::size_t>(k % 2)];
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            buffer[2 * i] = static_cast<std::int16_t>(k);
            buffer[2 * i + 1] = static_cast<std::int16_t>(-k);
        }
        EXPECT_EQ(device_.write(buffer.data(), kFrames), 0);
        if (k >= last_) playing = false;
        changed_.notify_all();
    }

    // The first two buffers, as a player's start queues them from its own thread. Like the mixer, it holds
    // its lock across both, so a buffer the device finishes meanwhile cannot be followed before the second.
    void start() {
        std::lock_guard lock(mutex_);
        playing = true;
        renderBuffer();
        renderBuffer();
    }

    [[nodiscard]] int rendered() const {
        std::lock_guard lock(mutex_);
        return rendered_;
    }

    // True once `count` buffers have been rendered; false after a generous wait.
    bool waitForRendered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return rendered_ >= count; });
    }

    std::atomic<bool> playing{false};
    std::atomic<int> otherThreadRenders{0};

  private:
    OutputDevice& device_;
    const int last_;
    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    int rendered_ = 0;
    std::array<std::vector<std::int16_t>, 2> buffers_{std::vector<std::int16_t>(kFrames * 2),
                                                      std::vector<std::int16_t>(kFrames * 2)};
};

// Skips the test when this machine's ALSA has no null PCM.
#define REQUIRE_NULL_PCM()                                                                                   \
    do {                                                                                                     \
        AlsaOutputDevice probe("null");                                                                      \
        CountingClient probeClient(probe, 0);                                                                \
        if (probe.open(44100, probeClient) != kOk)                                                           \
            GTEST_SKIP() << "ALSA's null PCM cannot be opened here: " << probe.lastError();                  \
        (void)probe.close();                                                                                 \
    } while (false)

TEST(AlsaOutputDevice, OpensTheNullPcmAtTheThreeRates) {
    REQUIRE_NULL_PCM();
    for (const std::int32_t rate : {44100, 22050, 11025}) {
        AlsaOutputDevice device("null");
        CountingClient client(device, 0);
        EXPECT_EQ(device.open(rate, client), kOk) << rate << ": " << device.lastError();
        EXPECT_TRUE(device.isOpen());
        EXPECT_EQ(device.close(), kOk);
        EXPECT_FALSE(device.isOpen());
    }
}

TEST(AlsaOutputDevice, RefusesOtherRatesBeforeTouchingTheDevice) {
    // A device that does not exist shows that the rate is refused before any open is tried.
    for (const std::int32_t rate : {48000, 0, -44100, 44101, 8000}) {
        AlsaOutputDevice device("tarnwick-no-such-device");
        CountingClient client(device, 0);
        EXPECT_EQ(device.open(rate, client), kErrUnsupportedFormat) << rate;
        EXPECT_FALSE(device.isOpen());
        EXPECT_NE(device.lastError().find("not supported"), std::string::npos) << device.lastError();
    }
}

TEST(AlsaOutputDevice, AMissingDeviceGivesNoDeviceWithOneLineReason) {
    AlsaOutputDevice device("tarnwick-no-such-device");
    CountingClient client(device, 0);
    EXPECT_EQ(device.open(44100, client), kErrNoDevice);
    EXPECT_FALSE(device.isOpen());
    const std::string& reason = device.lastError();
    EXPECT_NE(reason.find("tarnwick-no-such-device"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    // Nothing is open, so the other operations are harmless.
    const std::int16_t frame[2] = {0, 0};
    EXPECT_NE(device.write(frame, 1), 0);
    EXPECT_EQ(device.stop(), kOk);
    EXPECT_EQ(device.close(), kOk);
}

TEST(AlsaOutputDevice, PlaysBuffersAndAsksForTheNextFromItsOwnThread) {
    REQUIRE_NULL_PCM();
    AlsaOutputDevice device("null");
    CountingClient client(device, 8);
    ASSERT_EQ(device.open(44100, client), kOk);
    client.start();
    ASSERT_TRUE(client.waitForRendered(8));
    EXPECT_EQ(client.otherThreadRenders.load(), 6);
    EXPECT_EQ(device.stop(), kOk);
    // The stop waited for both queued buffers; the position counts everything that went to ALSA.
    EXPECT_GE(device.getPosition(), 6 * kFrames);
    EXPECT_LE(device.getPosition(), 8 * kFrames);
    EXPECT_EQ(client.rendered(), 8);
    EXPECT_EQ(device.close(), kOk);
}

// Every transport order ends idle and silent, and the device plays again afterwards. Before each stop the
// client stops playing first, as the mixer does.
TEST(AlsaOutputDevice, PauseResumeAndStopInEveryOrderNeverHang) {
    REQUIRE_NULL_PCM();
    const std::vector<std::vector<std::string>> orders = {
        {"stop"},
        {"stop", "stop"},
        {"pause", "stop"},
        {"pause", "pause", "stop"},
        {"pause", "resume", "stop"},
        {"resume", "stop"},
        {"stop", "pause", "resume", "stop"},
        {"pause", "stop", "resume", "stop"},
    };
    for (const auto& order : orders) {
        std::string name;
        for (const auto& step : order) name += step + " ";
        SCOPED_TRACE(name);
        AlsaOutputDevice device("null");
        CountingClient client(device, 1000000);
        ASSERT_EQ(device.open(44100, client), kOk);
        client.start();
        ASSERT_TRUE(client.waitForRendered(4));
        for (const auto& step : order) {
            if (step == "pause") {
                EXPECT_EQ(device.pause(), kOk);
            } else if (step == "resume") {
                EXPECT_EQ(device.resume(), kOk);
            }
            if (step == "stop") {
                client.playing = false;
                EXPECT_EQ(device.stop(), kOk);
            }
        }
        // Stopped: nothing asks for more.
        const int rendered = client.rendered();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(client.rendered(), rendered);
        // And it plays again.
        client.start();
        EXPECT_TRUE(client.waitForRendered(rendered + 4));
        client.playing = false;
        EXPECT_EQ(device.stop(), kOk);
        EXPECT_EQ(device.close(), kOk);
    }
}

TEST(AlsaOutputDevice, PauseHoldsPlaybackAndResumeContinuesIt) {
    REQUIRE_NULL_PCM();
    AlsaOutputDevice device("null");
    CountingClient client(device, 1000000);
    ASSERT_EQ(device.open(44100, client), kOk);
    client.start();
    ASSERT_TRUE(client.waitForRendered(4));
    EXPECT_EQ(device.pause(), kOk);
    std::this_thread::sleep_for(100ms); // the chunk being written when the pause came finishes
    const int held = client.rendered();
    const std::uint32_t position = device.getPosition();
    std::this_thread::sleep_for(300ms); // six buffers' worth
    EXPECT_EQ(client.rendered(), held);
    EXPECT_EQ(device.getPosition(), position);
    EXPECT_EQ(device.resume(), kOk);
    EXPECT_TRUE(client.waitForRendered(held + 3));
    EXPECT_GT(device.getPosition(), position);
    client.playing = false;
    EXPECT_EQ(device.stop(), kOk);
    EXPECT_EQ(device.close(), kOk);
}

// The file PCM writes what reaches ALSA to a raw file, so the output itself can be checked.
class FileOutput {
  public:
    FileOutput() : path_(dir_.path() / "out.raw") {}
    [[nodiscard]] std::string deviceName() const { return "file:FILE=" + path_.string() + ",FORMAT=raw"; }
    [[nodiscard]] std::vector<std::int16_t> samples() const {
        const auto bytes = test::readFileBytes(path_);
        std::vector<std::int16_t> out(bytes.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        return out;
    }

  private:
    test::TempDir dir_;
    std::filesystem::path path_;
};

#define REQUIRE_OPEN(device, client)                                                                         \
    do {                                                                                                     \
        if ((device).open(44100, (client)) != kOk)                                                           \
            GTEST_SKIP() << "ALSA's file PCM cannot be opened here: " << (device).lastError();               \
    } while (false)

TEST(AlsaOutputDevice, BuffersReachTheDeviceInOrderAndStopWaitsForTheQueued) {
    FileOutput file;
    {
        AlsaOutputDevice device(file.deviceName());
        CountingClient client(device, 6);
        REQUIRE_OPEN(device, client);
        client.start();
        ASSERT_TRUE(client.waitForRendered(6));
        EXPECT_EQ(device.stop(), kOk);
        EXPECT_EQ(device.close(), kOk);
    }
    const auto samples = file.samples();
    ASSERT_EQ(samples.size(), 6u * kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const auto k = static_cast<std::int16_t>(1 + i / (kFrames * 2));
        ASSERT_EQ(samples[i], k) << i;
        ASSERT_EQ(samples[i + 1], -k) << i;
    }
}

// The volume is a gain on what is written: low word left, high word right, 0xFFFF unchanged. It also
// reaches buffers queued before it was set, which makes a mute-then-drain stop silent.
TEST(AlsaOutputDevice, VolumeScalesQueuedBuffersPerSide) {
    struct Row {
        std::uint32_t volume;
        std::int16_t left, right;
    };
    const Row rows[] = {
        {0xFFFFFFFFu, 1000, -1000},
        {0x40008000u, 500, -250},
        {0xFFFF0000u, 0, -1000},
        {0u, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.volume);
        FileOutput file;
        {
            AlsaOutputDevice device(file.deviceName());
            CountingClient client(device, 0);
            REQUIRE_OPEN(device, client);
            const std::vector<std::int16_t> buffer = [] {
                std::vector<std::int16_t> b(kFrames * 2, 1000);
                for (std::size_t i = 1; i < b.size(); i += 2) b[i] = -1000;
                return b;
            }();
            EXPECT_EQ(device.pause(), kOk);
            EXPECT_EQ(device.write(buffer.data(), kFrames), 0);
            EXPECT_EQ(device.write(buffer.data(), kFrames), 0);
            EXPECT_NE(device.write(buffer.data(), kFrames), 0); // both slots are taken
            EXPECT_EQ(device.setVolume(row.volume), kOk);
            EXPECT_EQ(device.getVolume(), row.volume);
            EXPECT_EQ(device.resume(), kOk);
            EXPECT_EQ(device.stop(), kOk);
            EXPECT_EQ(device.close(), kOk);
        }
        const auto samples = file.samples();
        ASSERT_EQ(samples.size(), 2u * kFrames * 2);
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            ASSERT_EQ(samples[i], row.left) << i;
            ASSERT_EQ(samples[i + 1], row.right) << i;
        }
    }
}

TEST(DeviceFactory, NameComesFromArgumentThenEnvironmentThenDefault) {
    struct Row {
        const char* argument;
        const char* environment; // null: unset
        const char* expected;
    };
    const Row rows[] = {
        {"plughw:1", "null", "plughw:1"},
        {"", "null", "null"},
        {"", "", "default"},
        {"", nullptr, "default"},
    };
    const char* saved = std::getenv("TARNWICK_AUDIO_DEVICE");
    const std::string savedValue = saved != nullptr ? saved : "";
    for (const Row& row : rows) {
        if (row.environment != nullptr) {
            ::setenv("TARNWICK_AUDIO_DEVICE", row.environment, 1);
        } else {
            ::unsetenv("TARNWICK_AUDIO_DEVICE");
        }
        EXPECT_EQ(alsaDeviceName(row.argument), row.expected);
        const auto device = alsaDeviceFactory(row.argument)();
        const auto* alsa = dynamic_cast<const AlsaOutputDevice*>(device.get());
        ASSERT_NE(alsa, nullptr);
        EXPECT_EQ(alsa->deviceName(), row.expected);
    }
    if (saved != nullptr) {
        ::setenv("TARNWICK_AUDIO_DEVICE", savedValue.c_str(), 1);
    } else {
        ::unsetenv("TARNWICK_AUDIO_DEVICE");
    }
}

} // namespace
} // namespace tarnwick
