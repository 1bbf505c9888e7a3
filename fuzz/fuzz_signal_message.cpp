// Signalling messages from the server (and our own requests) decoded from any
// bytes and rendered for logs: no secret field's value may reach the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "livekit_rtc.pb.h"
#include "platform/signal/signal_render.hpp"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

constexpr const char* kMarker = "fuzz-secret-marker";

// Fields that hold credentials anywhere in the protocol: any name about a
// token, password, secret or credential, and an ICE server's user name.
bool is_secret(const FieldDescriptor* f) {
  const std::string& name = f->name();
  for (const char* word : {"token", "password", "secret", "credential"})
    if (name.find(word) != std::string::npos) return true;
  return name == "username" && f->containing_type()->name() == "ICEServer";
}

// Puts the marker into every secret field the message carries, so that any
// path by which a secret could reach the text is seen.
void mark_secrets(Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING && is_secret(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, kMarker);
      } else {
        refl->SetString(&m, f, kMarker);
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_map()) continue;
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) mark_secrets(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        mark_secrets(*refl->MutableMessage(&m, f));
      }
    }
  }
}

void check(Message& m) {
  (void)tl::signal::message_kind(m);
  (void)tl::signal::render(m);
  mark_secrets(m);
  if (tl::signal::render(m).find(kMarker) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  livekit::SignalResponse response;
  if (response.ParseFromArray(data, static_cast<int>(size))) check(response);
  livekit::SignalRequest request;
  if (request.ParseFromArray(data, static_cast<int>(size))) check(request);
  return 0;
}
