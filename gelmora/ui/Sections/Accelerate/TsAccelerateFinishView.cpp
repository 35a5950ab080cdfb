/*
 * Shows in one label where the device's public address is located. It fills the label from a
 * lookup signal, and when the lookup reports an error it shows the chosen line's name instead, or
 * a localized default. reloadData puts up a waiting text, cancels any earlier lookup and tags the
 * new one with a generation number, so only the newest answer reaches showLocation. showLocation
 * first shrinks the font and then elides the text, and resizeEvent repeats that after each new
 * geometry.
 */
#include "ui/Sections/Accelerate/TsAccelerateFinishView.h"

#include <QPointer>

#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Sections/Line/HLNetLineNodeEntity.h"
#include "gelmora/Services/TsfetchIPService.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/ViewHelpers.h"

TsAccelerateFinishView::TsAccelerateFinishView(GeoLookup geo, AppUserDefaults* defaults,
                                               QWidget* parent)
    : QWidget(parent), geo_(std::move(geo)), defaults_(defaults), locationTF_(new QLabel(this)) {
  // An empty lookup falls back to the public IP service.
  if (!geo_) geo_ = [] { return TsfetchIPService::fetchPublicIP(); };
  QFont font = locationTF_->font();
  font.setPixelSize(15);
  font.setBold(true);
  locationTF_->setFont(font);
  locationTF_->setObjectName("locationTF");
  locationTF_->setStyleSheet("color: white; background: transparent;");
  locationTF_->setEnabled(false);
}

// Cancels a lookup still in flight, so it ends together with the view.
TsAccelerateFinishView::~TsAccelerateFinishView() { lookup_.dispose(); }

void TsAccelerateFinishView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The label starts 15 px in and spans the rest of the width; std::max keeps the width from going
  // negative in a view narrower than 15 px.
  locationTF_->setGeometry(15, 90, std::max(0, width() - 15), 40);
  // Re-fits the full text kept in the label's fullText property, not the shown text, which may
  // already be cut.
  showLocation(locationTF_->property("fullText").toString());
}

void TsAccelerateFinishView::showLocation(const QString& text) {
  // A long place ("United States-San Francisco") takes a smaller font before it is cut.
  locationTF_->setText(text);
  gelmora::ui::fitFontToRect(locationTF_, kSmallestPixelSize);  // again at each resize
  gelmora::ui::setElidedText(locationTF_, text);
}

void TsAccelerateFinishView::reloadData() {
  showLocation(QString("IP: getting..."));
  lookup_.dispose();
  // A later reloadData bumps generation_, and current() then turns false for this lookup's
  // callbacks; it is also false once the view is gone.
  const unsigned mine = ++generation_;
  QPointer<TsAccelerateFinishView> self(this);
  auto current = [self, mine] { return self && self->generation_ == mine; };
  lookup_ = geo_().subscribe(
      {[self, current](const TsUserGEOInfo& info) {
         if (!current()) return;
         // A missing country or city becomes empty, so an answer with neither shows "IP: -".
         self->showLocation(QString("IP: %1-%2")
                                .arg(QString::fromStdString(info.country.value_or("")),
                                     QString::fromStdString(info.city.value_or(""))));
       },
       [self, current](const platform::reactive::Error&) {
         if (!current()) return;
         // Without injected defaults, the app's own defaults are read.
         AppUserDefaults& defaults = self->defaults_ ? *self->defaults_ : app().defaults();
         auto node = defaults.selectedNetNode();
         const std::string name = node ? node->nodeName.value_or("") : std::string();
         self->showLocation(name.empty() ? gelmora::ui::L10n::text("default_node")
                                         : QString::fromStdString(name));
       },
       [] {}});
}
