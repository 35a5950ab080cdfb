#pragma once
// One running copy per user. The first copy holds a lock file and listens on a local socket in
// the user's runtime folder (only the user may connect); a later copy finds the lock taken,
// sends "activate" to the first and ends once it answers "shown". A copy that is ending answers
// "ending" (once its loop is over it says nothing, and the connection closes at its end; a
// connection closed without a word counts as "ending" too): the later copy then tries the lock
// every kLockRetryMs until it has it and runs as the one copy. The whole hand-over is bounded by
// one deadline. A lock left by a copy that died is taken over. The lock needs no application
// object, so a start can claim it before the toolkit is up; the socket is set up once the
// application object exists.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gelmora::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxMessage = 64;
  static constexpr const char* kActivate = "activate";
  // The answers to "activate": brought to the front, or ending (not taken).
  static constexpr const char* kShown = "shown";
  static constexpr const char* kEnding = "ending";
  // The most a later copy waits, from its first try to reach the running copy to the lock taken
  // or given up: its answer and an ending copy's end share it.
  static constexpr int kHandOverMs = 30000;
  // How often a later copy tries the lock while the running copy ends: it comes up this soon
  // after that copy's end.
  static constexpr int kLockRetryMs = 50;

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
  // does nothing (true); Taken asks the running copy to come to the front and answers false: this
  // process ends. A running copy that is ending is waited for (the whole hand-over at most
  // kHandOverMs); once it has ended, its lock is taken and the answer is true, as for Ours. The
  // log says which: brought to the front, taken over, or given up.
  bool claim();
  // In place of kHandOverMs (tests shorten it).
  void setHandOverLimit(int ms) { handOverMs_ = ms; }
  // Asked for each later copy once this copy listens: true while it is ending, and the later
  // copy is then told so rather than brought to the front.
  void setEnding(std::function<bool()> ending);

  QString lockPath() const;
  QString socketPath() const;

 Q_SIGNALS:
  // Another copy was started.
  void activateRequested();

 private:
  void accept();
  void listen();
  // False: this process ends (handed over, or the running copy neither answered nor ended).
  bool handOverOrTakeOver();

  QString folder_;
  QString name_;
  std::unique_ptr<QLockFile> lock_;
  std::optional<Lock> state_;  // none until lock() ran
  std::function<bool()> ending_;
  int handOverMs_ = kHandOverMs;
  QLocalServer server_;
};

}  // namespace gelmora::app
