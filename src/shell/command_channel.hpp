// The page's entry to the native commands, published on the web channel as "commands".
// Web-channel calls arrive on the main thread one after another, so every command runs
// there to completion before the next is read.
#pragma once

#include <QObject>
#include <QString>

namespace quorvane {
class Registry;
}

namespace quorvane::shell {

class CommandChannel : public QObject {
  Q_OBJECT
 public:
  explicit CommandChannel(Registry& registry, QObject* parent = nullptr);

  // Answers {"ok": VALUE} or {"err": "TEXT"} as JSON text, exactly as the registry wrote it.
  Q_INVOKABLE QString invoke(const QString& name, const QString& argsJson);

 private:
  Registry& registry_;
};

}  // namespace quorvane::shell
