/*
 * Hands the page's command text to the injected call and returns its answer unchanged, refusing
 * too deeply nested JSON before the call sees it.
 */
#include "command_channel.hpp"

#include "base/json_depth.hpp"
#include "command/registry.hpp"

namespace quorvane::shell {

CommandChannel::CommandChannel(CommandCall call, QObject* parent) : QObject(parent), call_(std::move(call)) {}

QString CommandChannel::invoke(const QString& name, const QString& argsJson) {
  // Named because both views below borrow its bytes.
  const QByteArray args = argsJson.toUtf8();
  if (json_nesting_exceeds(std::string_view(args.constData(), args.size()))) {
    return QString::fromStdString(encode_outcome(fail(std::string(kJsonTooDeepError))));
  }
  return QString::fromStdString(call_(name.toStdString(), std::string_view(args.constData(), args.size())));
}

}  // namespace quorvane::shell
