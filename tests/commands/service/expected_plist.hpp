#pragma once
// The launchd property list as the service tests expect it, byte for byte,
// for an already escaped executable path and log path.

#include <string>

namespace tl::test {

inline std::string expected_plist(const std::string& executable, const std::string& log_file) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>tessaraloom-agent</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         executable +
         "</string>\n"
         "        <string>run</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         log_file +
         "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         log_file +
         "</string>\n"
         "</dict>\n"
         "</plist>";
}

}  // namespace tl::test
