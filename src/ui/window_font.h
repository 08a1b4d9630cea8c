// The font of both windows.
//
// The windows' layouts are fixed in twips, so the font decides whether each
// text fits its control. A Japanese Gothic face at 11 pixels fits every fixed
// text whole, and the status line up to " 9999個の作成を終了": Noto Sans CJK JP
// where it is installed (Debian's fonts-noto-cjk), else the Japanese UI faces
// of Windows. One face for Latin and Japanese alike also keeps every list row
// the same height.
#pragma once

#include <QFont>

class QLabel;
class QString;

namespace mabrel {

// The windows' font: the first installed of the faces above, 11 pixels.
QFont windowFont();

// Sets text on label, in the label's font when it fits the label's width, else
// in the largest smaller pixel size of that font that fits (down to 6 pixels),
// so that a long status is drawn smaller rather than cut off.
void setFittedText(QLabel& label, const QFont& font, const QString& text);

}  // namespace mabrel
