#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <string>

#include "gelmora/Core/Log.h"

namespace gelmora::app {

namespace {
// How long a later copy keeps trying to reach the first, which may still be setting up.
constexpr int kReachMs = 5000;
// A connection that says nothing is closed after this.
constexpr int kIdleMs = 2000;
}  // namespace

SingleInstance::SingleInstance(QString folder, QString name, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), name_(std::move(name)) {
  if (folder_.isEmpty())
    folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

QString SingleInstance::lockPath() const { return QDir(folder_).filePath(name_ + ".lock"); }
QString SingleInstance::socketPath() const { return QDir(folder_).filePath(name_ + ".socket"); }

SingleInstance::Lock SingleInstance::lock() {
  QDir().mkpath(folder_);
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a dead owner makes a lock stale, never its age.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return *(state_ = Lock::Ours);
  if (lock_->error() != QLockFile::LockFailedError) {
    gelmora::logLine("single instance: lock file " + lockPath().toStdString() +
                     " cannot be created; running without the check");
    return *(state_ = Lock::Unchecked);
  }
  // Kept: a copy that is ending lets it go, and this one takes it then.
  return *(state_ = Lock::Taken);
}

void SingleInstance::setEnding(std::function<bool()> ending) { ending_ = std::move(ending); }

bool SingleInstance::claim() {
  if (!state_) lock();
  switch (*state_) {
    case Lock::Ours:
      listen();
      return true;
    case Lock::Unchecked:
      return true;
    case Lock::Taken:
      if (!handOverOrTakeOver()) return false;
      state_ = Lock::Ours;
      listen();
      return true;
  }
  return false;
}

bool SingleInstance::handOverOrTakeOver() {
  // One deadline for all of it: reaching the running copy, its answer and its end.
  const QDeadlineTimer handOver(handOverMs_);
  const QDeadlineTimer reach(std::min(kReachMs, handOverMs_));
  QLocalSocket socket;
  for (;;) {
    // Ended (or died) since the lock was tried: this copy is the one now.
    if (lock_->tryLock(0)) return true;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(static_cast<int>(std::min<qint64>(reach.remainingTime(), 1000))))
      break;
    if (reach.hasExpired()) {
      gelmora::logLine(
          "single instance: another copy holds the lock but could not be reached; gave up");
      return false;
    }
    // The first copy holds the lock but may not listen yet.
    QThread::msleep(20);
  }
  gelmora::logLine("single instance: another copy runs; waiting for its answer");
  socket.write(QByteArray(kActivate) + '\n');
  QByteArray reply;
  bool ending = false;
  for (;;) {
    if (!ending) {
      reply += socket.read(kMaxMessage + 1 - reply.size());
      const qsizetype end = reply.indexOf('\n');
      if (end >= 0 && reply.left(end) == kShown) {
        gelmora::logLine("single instance: another copy runs; it was asked to come to the front");
        return false;
      }
      // "ending", anything else, or closed without a word (a copy past its loop says nothing
      // until its end; an older release answered nothing): this copy waits for its end.
      if (end >= 0 || reply.size() > kMaxMessage ||
          socket.state() != QLocalSocket::ConnectedState) {
        ending = true;
        socket.abort();
        gelmora::logLine("single instance: the running copy is ending; waiting for its end");
      }
    }
    // Tried often, not with a growing back-off: the window comes up as soon as the first copy
    // has gone. It lets go of the lock last, so also while its answer is awaited.
    if (lock_->tryLock(0)) {
      gelmora::logLine("single instance: the copy that was ending has ended");
      return true;
    }
    if (handOver.hasExpired()) {
      // A message sent waits in a copy that never answers; it is left alone.
      gelmora::logLine(std::string("single instance: the running copy did not ") +
                       (ending ? "end" : "answer") + " within " + std::to_string(handOverMs_) +
                       " ms; gave up");
      return false;
    }
    const int slice = static_cast<int>(std::min<qint64>(handOver.remainingTime(), kLockRetryMs));
    if (ending)
      QThread::msleep(static_cast<unsigned long>(slice));
    else
      socket.waitForReadyRead(slice);
  }
}

void SingleInstance::listen() {
  // The socket of a copy that died is ours to replace: we hold the lock.
  QLocalServer::removeServer(socketPath());
  if (!server_.listen(socketPath()))
    gelmora::logLine("single instance: cannot listen on " + socketPath().toStdString() + ": " +
                     server_.errorString().toStdString());
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, &QLocalSocket::abort);
    idle->start(kIdleMs);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      // Never more than one message's worth is held: anything longer is dropped with its sender.
      buffer->append(socket->read(kMaxMessage + 1 - buffer->size()));
      int end = buffer->indexOf('\n');
      if (end < 0) {
        if (buffer->size() > kMaxMessage) {
          socket->abort();
          socket->deleteLater();
        }
        return;
      }
      const QByteArray message = buffer->left(end);
      if (message != kActivate) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      // Once a way out has begun this copy takes no hand-over: the later copy waits for its end
      // and runs then.
      socket->disconnect(this);  // one answer per connection
      const bool ending = ending_ && ending_();
      socket->write(QByteArray(ending ? kEnding : kShown) + '\n');
      socket->disconnectFromServer();
      if (!ending) Q_EMIT activateRequested();
    });
  }
}

}  // namespace gelmora::app
