#pragma once
// Microphones without a sound server or a sound card: ALSA plugin devices in
// a home's ~/.asoundrc, which ALSA's default configuration reads.
// "plain_null" captures the silence of ALSA's null device (as fast as it is
// read, no clock behind it); "denoise_mic" is the Speex denoiser
// (libasound2-plugins) over it, a capture filter as a user would set one up.

#include <filesystem>
#include <fstream>
#include <string>

namespace tl::test {

inline void write_plugin_microphones(const std::filesystem::path& home, const std::string& more = {}) {
  std::ofstream(home / ".asoundrc") << "pcm.plain_null { type plug; slave.pcm \"null\" }\n"
                                       "pcm.denoise_mic { type speex; slave.pcm \"plain_null\"; denoise on }\n"
                                    << more;
}

}  // namespace tl::test
