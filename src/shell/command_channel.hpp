// The page's entry to the native commands, published on the web channel as "commands".
// Web-channel calls arrive on the main thread one after another, so every command runs
// there to completion before the next is read.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::shell {

// Runs one command: JSON arguments in, {"ok": VALUE} or {"err": "TEXT"} out, as the
// registry writes them.
using CommandCall = std::function<std::string(std::string_view name, std::string_view args_json)>;

class CommandChannel : public QObject {
  Q_OBJECT
 public:
  explicit CommandChannel(CommandCall call, QObject* parent = nullptr);

  // Answers {"ok": VALUE} or {"err": "TEXT"} as JSON text, exactly as the registry wrote it.
  Q_INVOKABLE QString invoke(const QString& name, const QString& argsJson);

 private:
  CommandCall call_;
};

}  // namespace quorvane::shell
