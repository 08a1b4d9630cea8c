// A MessageBoxes that shows nothing: it records every text and answers every
// confirmation with `answer`, so window tests read what a user would have seen.
#pragma once

#include <QStringList>

#include "ui/message_boxes.h"

namespace mabrel::testing {

class FakeBoxes : public MessageBoxes {
 public:
  void information(const QString& text) override { shown << text; }
  bool confirm(const QString& text) override {
    asked << text;
    return answer;
  }

  QStringList shown;
  QStringList asked;
  bool answer = true;
};

}  // namespace mabrel::testing
