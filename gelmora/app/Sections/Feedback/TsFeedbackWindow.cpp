/*
 * Builds a fixed 720 by 600 feedback window, centred on the primary screen, whose web view uses
 * the shared profile and loads the given address only when it is a valid http or https address
 * with a host; otherwise it logs and stays blank.
 */
#include "app/Sections/Feedback/TsFeedbackWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/WebProfile.h"
#include "gelmora/Core/Log.h"

namespace gelmora::app {

namespace {
constexpr int kWidth = 720;
constexpr int kHeight = 600;
}  // namespace

QRect TsFeedbackWindow::centerFrame(QSize screen) {
  // For a 1920 by 1080 screen: x = 960 - 360 = 600 and y = 540 - 300 = 240.
  return QRect(screen.width() / 2 - kWidth / 2, screen.height() / 2 - kHeight / 2, kWidth, kHeight);
}

QRect TsFeedbackWindow::centerFrame() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the window's own size stands in, so the frame lands at 0,0.
  return centerFrame(screen ? screen->geometry().size() : QSize(kWidth, kHeight));
}

TsFeedbackWindow::TsFeedbackWindow(const std::string& feedbackUrl, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setGeometry(centerFrame());
  setFixedSize(kWidth, kHeight);
  webView_ = new QWebEngineView(this);
  webView_->setPage(new QWebEnginePage(WebProfile::shared(), webView_));
  // Closed, the window waits hidden for the next feedback page.
  releasePageOnClose(this, webView_->page());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(webView_);
  // Strict parsing makes a malformed address invalid rather than repaired, so the check below
  // rejects it.
  const QUrl url(QString::fromStdString(feedbackUrl), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (url.isValid() && !url.host().isEmpty() && (scheme == "http" || scheme == "https")) {
    webView_->load(url);
  } else {
    gelmora::logLine("feedback window: the page address is no http or https address");
  }
}

}  // namespace gelmora::app
