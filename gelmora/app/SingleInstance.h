#pragma once
// One running copy per user. The first copy holds a lock file and listens on a local socket in
// the user's runtime folder (only the user may connect); a later copy finds the lock taken,
// sends "activate" to the first and ends. A lock left by a copy that died is taken over.
// The lock needs no application object, so a start can claim it before the toolkit is up; the
// socket is set up once the application object exists.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace gelmora::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxMessage = 64;
  static constexpr const char* kActivate = "activate";

  // `folder` empty: $XDG_RUNTIME_DIR (Qt's runtime location).
  explicit SingleInstance(QString folder = {}, QString name = "cn.gelmoras.Gelmoras2",
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Lock {
    Ours,       // this process is now the one copy
    Unchecked,  // no lock can be had at all (folder not writable): run without the check
    Taken,      // another copy holds it
  };
  // Takes the lock file; needs no application object.
  Lock lock();
  // With the application object, after lock(): Ours listens for later copies (true); Unchecked
  // does nothing (true); Taken asks the running copy to come to the front (as far as it answered
  // within a few seconds) and answers false: this process ends.
  bool claim();

  QString lockPath() const;
  QString socketPath() const;

 Q_SIGNALS:
  // Another copy was started.
  void activateRequested();

 private:
  void accept();
  void listen();
  bool sendActivate();

  QString folder_;
  QString name_;
  std::unique_ptr<QLockFile> lock_;
  std::optional<Lock> state_;  // none until lock() ran
  QLocalServer server_;
};

}  // namespace gelmora::app
