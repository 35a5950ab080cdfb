#pragma once
// One running copy per user. The first copy holds a lock file and listens on a local socket in
// the user's runtime folder (only the user may connect); a later copy finds the lock taken,
// sends "activate" to the first and ends once it answers "shown". A copy that is ending answers
// "ending" (or closes without a word once its loop is over): the later copy then waits for its
// end, a bounded time, takes the lock and runs as the one copy. A lock left by a copy that died
// is taken over. The lock needs no application object, so a start can claim it before the
// toolkit is up; the socket is set up once the application object exists.
#include <QDeadlineTimer>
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
  // How long a later copy waits for an ending copy's end.
  static constexpr int kEndWaitMs = 30000;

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
  // process ends. A running copy that is ending is waited for (at most kEndWaitMs); once it has
  // ended, its lock is taken and the answer is true, as for Ours.
  bool claim();
  // Asked for each later copy once this copy listens: true while it is ending, and the later
  // copy is then told so rather than brought to the front.
  void setEnding(std::function<bool()> ending);

  QString lockPath() const;
  QString socketPath() const;

 Q_SIGNALS:
  // Another copy was started.
  void activateRequested();

 private:
  enum class Answer { Shown, Ending, Closed, Unanswered, NotReached };
  void accept();
  void listen();
  // False: this process ends (handed over, or the running copy neither answered nor ended).
  bool handOverOrTakeOver();
  Answer sendActivate(const QDeadlineTimer& deadline);

  QString folder_;
  QString name_;
  std::unique_ptr<QLockFile> lock_;
  std::optional<Lock> state_;  // none until lock() ran
  std::function<bool()> ending_;
  QLocalServer server_;
};

}  // namespace gelmora::app
