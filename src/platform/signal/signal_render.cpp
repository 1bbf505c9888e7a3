#include "platform/signal/signal_render.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <memory>
#include <string_view>

namespace tl::signal {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool is_secret(const FieldDescriptor* f) {
  std::string_view name = f->name();
  std::string_view owner = f->containing_type()->name();
  if (name == "token" || name == "refresh_token" || name == "access_token" || name == "turn_password") return true;
  if (owner == "ICEServer" && (name == "credential" || name == "username")) return true;
  return false;
}

void scrub(Message& m) {
  const auto* refl = m.GetReflection();
  refl->MutableUnknownFields(&m)->Clear();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING && is_secret(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, "<redacted>");
      } else {
        refl->SetString(&m, f, "<redacted>");
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) scrub(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        scrub(*refl->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

std::string render(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  scrub(*copy);
  return copy->ShortDebugString();
}

std::string message_kind(const Message& envelope) {
  const auto* desc = envelope.GetDescriptor();
  if (desc->oneof_decl_count() == 0) return "empty";
  const FieldDescriptor* f = envelope.GetReflection()->GetOneofFieldDescriptor(envelope, desc->oneof_decl(0));
  return f ? std::string(f->name()) : "empty";
}

}  // namespace tl::signal
