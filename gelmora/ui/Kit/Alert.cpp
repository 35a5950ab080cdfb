/*
 * Builds and shows message boxes. makeAlert gives the shared base: error icon, window-modal when a
 * window is given, freed on close. makeButtonsAlert adds ordered buttons tagged with response
 * numbers that responseOf reads back. The show functions parent to the key window, or to the main
 * window when none is active.
 */
#include "ui/Kit/Alert.h"

#include <QMessageBox>
#include <QPushButton>

#include "ui/Application/Windows.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"

namespace gelmora::ui {

QMessageBox* makeAlert(QWidget* window, const QString& title, const QString& message) {
  auto* box = new QMessageBox(window);
  box->setText(title);
  if (!message.isEmpty()) box->setInformativeText(message);
  const QPixmap icon = Images::named("ic_error");
  if (!icon.isNull()) {
    box->setIconPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // Without a window there is nothing to be window-modal on, so the whole application is blocked
  // instead.
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

QMessageBox* makeButtonsAlert(QWidget* window, const QString& title, const QString& message,
                              const QStringList& buttons) {
  QMessageBox* box = makeAlert(window, title, message);
  for (int i = 0; i < buttons.size(); ++i) {
    // Action roles keep the buttons in the order given.
    QPushButton* b = box->addButton(buttons[i], QMessageBox::ActionRole);
    b->setProperty("gelmoraResponse", 1000 + i);
    if (i == 0) box->setDefaultButton(b);
  }
  return box;
}

long responseOf(const QMessageBox* box) {
  const QAbstractButton* chosen = box->clickedButton();
  const QVariant r = chosen ? chosen->property("gelmoraResponse") : QVariant();
  // With three buttons and none chosen, or a chosen button without the tag, the answer is 1003.
  return r.isValid() ? r.toInt() : 1000 + static_cast<long>(box->buttons().size());
}

void showNotice(const QString& title, const QString& message) {
  QWidget* window = keyWindow();
  if (!window) window = mainWindow();
  auto* box = new QMessageBox(window);
  box->setObjectName(kNoticeName);
  box->setIcon(QMessageBox::NoIcon);
  // An empty title moves the message into the main text, so it is never shown twice.
  box->setText(title.isEmpty() ? message : title);
  if (!title.isEmpty() && !message.isEmpty()) box->setInformativeText(message);
  // As the store's notice of a payment: a sentence on one line rather than wrapped to three.
  box->setStyleSheet(QStringLiteral("QLabel { min-width: 320px; }"));
  box->setStandardButtons(QMessageBox::Ok);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once; WA_DeleteOnClose frees the box when it is dismissed.
  box->open();
}

void showAlertWithTitle(const QString& title, const QString& message,
                        const std::function<void()>& confirm) {
  if (!confirm) {
    // Without an active window the alert goes to the main window rather than nowhere.
    QWidget* window = keyWindow();
    if (!window) window = mainWindow();
    QMessageBox* box = makeAlert(window, title, message);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
    return;
  }
  // No parent, so makeAlert makes it application-modal.
  QMessageBox* box = makeAlert(nullptr, title, message);
  // The box is read after exec() and deleted here, so it must not free itself on close.
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  box->setIcon(QMessageBox::Warning);
  const QPixmap icon = Images::named("ic_error");
  if (!icon.isNull()) {
    box->setIconPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  QPushButton* yes = box->addButton(L10n::text("yes_button"), QMessageBox::AcceptRole);
  box->addButton(L10n::text("cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(yes);
  box->exec();
  const bool confirmed = box->clickedButton() == yes;
  // Deleted before confirm runs, so the box is gone by the time confirm does anything.
  delete box;
  if (confirmed) confirm();
}

}  // namespace gelmora::ui
