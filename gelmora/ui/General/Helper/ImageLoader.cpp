/*
 * Fetches web pictures for labels. load() refuses bad addresses, answers from the in-memory
 * QCache, or queues the caller under its address and sends a request for the first waiter only.
 * finished() takes that address's whole queue, checks size and pixel dimensions before decoding,
 * keeps the picture in memory and calls each waiter whose context still lives.
 */
#include "ui/General/Helper/ImageLoader.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QUrl>

#include "gelmora/Core/Log.h"

namespace gelmora::ui {

ImageLoader& ImageLoader::shared() {
  // Created on first call and never destroyed, so it outlives every label that uses it.
  static ImageLoader* loader =
      new ImageLoader(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/images");
  return *loader;
}

ImageLoader::ImageLoader(const QString& cacheDir, QObject* parent) : QObject(parent) {
  if (!cacheDir.isEmpty()) {
    // Parented to network_, which owns it; up to 32 MiB of answers are kept on disk.
    auto* cache = new QNetworkDiskCache(&network_);
    cache->setCacheDirectory(cacheDir);
    cache->setMaximumCacheSize(32 * 1024 * 1024);
    network_.setCache(cache);
  }
  // Redirects are followed, except from https to http.
  network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  // A picture of kMaxSide squared in 32 bits fits; anything that decodes larger is refused.
  QImageReader::setAllocationLimit(64);
}

ImageLoader::~ImageLoader() = default;

bool ImageLoader::acceptable(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  return u.isValid() && (u.scheme() == "http" || u.scheme() == "https") && !u.host().isEmpty();
}

void ImageLoader::setImage(QLabel* label, const QString& url) {
  QPointer<QLabel> target(label);
  load(url, label, [target](const QImage& image) {
    if (!target) return;
    // A label with an empty size shows the picture at its own size. Otherwise the picture is
    // stretched to the label without keeping its aspect: 400 by 400 on a 100 by 50 label becomes
    // 100 by 50.
    const QSize size = target->size().isEmpty() ? image.size() : target->size();
    target->setPixmap(
        QPixmap::fromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  });
}

void ImageLoader::load(const QString& url, QObject* context,
                       std::function<void(const QImage&)> done) {
  if (!acceptable(url)) {
    gelmora::logLine("image address refused: " + url.toStdString());
    return;
  }
  // A null context gets no call, here as in the queue.
  if (const QImage* kept = memory_.object(url)) {
    if (context) done(*kept);
    return;
  }
  auto& list = waiting_[url];
  list.push_back({QPointer<QObject>(context), std::move(done)});
  if (list.size() > 1) return;  // the request in flight serves this one too

  ++requests_;
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  request.setTransferTimeout(15000);
  QNetworkReply* reply = network_.get(request);
  // The read buffer has no limit; the progress check below keeps the size in bounds by aborting
  // once the received count or the announced total passes kMaxBytes. The total is -1 when unknown,
  // so the received count still catches it.
  reply->setReadBufferSize(0);
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
    if (received > kMaxBytes || total > kMaxBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, url] { finished(reply, url); });
}

void ImageLoader::finished(QNetworkReply* reply, const QString& url) {
  reply->deleteLater();
  // The queue is taken before any early return, so the next load() of an address that failed sends
  // a new request. The waiters of a failure are dropped uncalled.
  auto waiters = waiting_.take(url);
  if (reply->error() != QNetworkReply::NoError) {
    gelmora::logLine("image not loaded: " + url.toStdString() + ": " +
                     reply->errorString().toStdString());
    return;
  }
  const QByteArray bytes = reply->readAll();
  if (bytes.size() > kMaxBytes) return;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Only the header is read, so oversized pictures are refused before any pixels are decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide) {
    gelmora::logLine("image refused (not a picture or too large): " + url.toStdString());
    return;
  }
  QImage image = reader.read();
  if (image.isNull()) {
    gelmora::logLine("image unreadable: " + url.toStdString());
    return;
  }
  // One larger than the whole budget is not kept (QCache drops it).
  memory_.insert(url, new QImage(image), std::max<qsizetype>(image.sizeInBytes(), 1));
  for (auto& w : waiters) {
    if (w.context) w.done(image);
  }
}

}  // namespace gelmora::ui
