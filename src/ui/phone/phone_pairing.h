// Pairing a phone with the desktop: the QR code of a pairing link, and the
// "Phone remote" settings page (the switch, "Pair a phone" and the paired
// phones with "Forget").
#pragma once

#include <QImage>
#include <QString>
#include <string>

#include "core/error.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

class DesktopUI;
class SettingsView;

// The link as a QR code (medium error correction, four modules of quiet
// zone), black on white, 512 by 512 pixels.
core::Result<QImage> PairingQRImage(const std::string& link);

// The QR image in the pairing dialog: at least 240 by 240, scaled to fit
// without changing its proportions, pixel for pixel (nearest).
class PairingCode : public kit::Widget {
  Q_OBJECT
 public:
  explicit PairingCode(QImage image, QWidget* parent = nullptr);
  const QImage& image() const { return image_; }
  QSizeF minSize() const override { return {240, 240}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
};

// "Paired 7 Mar 2025 09:05" for a stored RFC 3339 time, in the zone it was
// written in; "Paired" alone when the text is no such time.
QString PairedText(const std::string& added);

// The "Phone remote" page, built anew each time it is shown.
QWidget* remoteSettings(SettingsView& view);
// Rebuilds the page when the settings show it now.
void RefreshRemoteSettings(DesktopUI& ui);
// Switches "Phone remote" on or off: stores the choice, starts or closes
// the phone server and saves.
void SetRemoteEnabled(DesktopUI& ui, bool on);
// Forgets the paired phone at a position of the list: its token is refused
// from now on and every open stream ends.
void ForgetPhone(DesktopUI& ui, std::size_t index);


// The desktop part: the "Phone remote" page, the phones' transcript
// replacement after a new message version, and the phone server, started
// once the window is shown.
void InstallPhone(DesktopUI& ui);

}  // namespace corvel::ui
