// The card bodies of the small card windows, and the one in which the
// sign-in window (state B: a permanent password) and the password reset
// window (state B: the reset code and a new password) take a new password.
//
// A body is a frameless, transparent QFrame on the card with a column (10
// pixels between its items, 8 pixels above them). The password panel fills
// its column, top to bottom, with an optional subtitle, then the inputs (40
// pixels high at least; a password is masked), the message lines (hidden,
// word-wrapped), a fixed gap, a teal button that goes ahead and a grey one
// that leaves (42 pixels high at least), and an optional fixed gap at the
// bottom; the inputs, messages, gap and buttons stand in a column of their
// own inside the body when one is named. Every widget and layout carries the
// name it is given as its object name and is stored into the form's member
// as soon as it is made, in the order listed, which is also the order of
// the keyboard focus.
#pragma once

#include <vector>

#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QVBoxLayout>

#include "gui/form_support.h"

namespace gui {

// An object to make: its object name and the form member that keeps it.
template <class T>
struct Part {
    const char* name = nullptr;
    T** member = nullptr;
};

// A card body: the frame on `card` and its column. The body is shown when
// the window is unless `visible` is false.
QFrame* add_card_body(QWidget* card, Part<QFrame> frame, Part<QVBoxLayout> column, bool visible);

// An input of a card body, added to `into`.
struct BodyInput {
    Part<QLineEdit> part;
    bool password = false;  // masked
    const char* sheet = sheets::kCardInput;
};
QLineEdit* add_input(QWidget* body, QBoxLayout* into, const BodyInput& input);

// A message line of a card body, hidden until a controller shows it, added
// to `into`.
struct BodyMessage {
    Part<QLabel> part;
    const char* sheet = sheets::kErrorLine;
    bool word_wrap = true;
};
QLabel* add_message(QWidget* body, QBoxLayout* into, const BodyMessage& message);

// A large button of a card body (42 pixels high at least) with its own
// sheet, added to `into`.
QPushButton* add_large_button(QWidget* body, QBoxLayout* into, Part<QPushButton> button, const char* sheet);

// A fixed gap 20 pixels wide; none when `member` is null.
struct BodyGap {
    QSpacerItem** member = nullptr;
    int height = 0;
};

struct PasswordPanel {
    Part<QFrame> frame{};
    Part<QVBoxLayout> column{};
    Part<QLabel> subtitle{};  // none when not named
    const char* subtitle_sheet = nullptr;
    Part<QVBoxLayout> fields{};  // the column of the inputs and buttons; none: the body's own
    std::vector<BodyInput> inputs{};
    std::vector<BodyMessage> messages{};
    BodyGap gap{};  // above the buttons
    Part<QPushButton> go_ahead{};
    Part<QPushButton> leave{};
    BodyGap end{};  // below the buttons
};

// Builds `panel` on `card`, hidden, and returns its frame for the card's
// column.
QFrame* build_password_panel(QWidget* card, const PasswordPanel& panel);

}  // namespace gui
