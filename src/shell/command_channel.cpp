/*
 * Passes a command from the page to the registry and returns its JSON answer, refusing arguments
 * that are nested too deeply.
 */
#include "command_channel.hpp"

#include "command/registry.hpp"
#include "base/json_depth.hpp"

namespace quorvane::shell {

CommandChannel::CommandChannel(Registry& registry, QObject* parent) : QObject(parent), registry_(registry) {}

QString CommandChannel::invoke(const QString& name, const QString& argsJson) {
  const QByteArray args = argsJson.toUtf8();
  // Checked before the registry sees the text; the refusal has the same error form as a failed
  // command.
  if (json_nesting_exceeds(std::string_view(args.constData(), args.size()))) {
    return QString::fromStdString(encode_outcome(fail(std::string(kJsonTooDeepError))));
  }
  return QString::fromStdString(
      registry_.call_text(name.toStdString(), std::string_view(args.constData(), args.size())));
}

}  // namespace quorvane::shell
