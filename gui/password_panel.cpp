/*
 * Turns small descriptions of a card body into Qt widgets and layouts. Widgets are created as
 * children of the card or the body, which then owns them, and reach the form through the member
 * pointers in the descriptions. build_password_panel runs the other builders from top to bottom
 * and reads the column back through its member, so those pointers must be valid before it is
 * called.
 */
#include "gui/password_panel.h"

#include <utility>

#include <QtCore/QSize>
#include <QtWidgets/QSizePolicy>

namespace gui {

namespace {

// Makes `part` with `args`, names it and stores it into its member.
template <class T, class... Args>
T* make(Part<T> part, Args&&... args) {
    T* made = new T(std::forward<Args>(args)...);
    made->setObjectName(part.name);
    *part.member = made;
    return made;
}

void add_gap(QBoxLayout* into, const BodyGap& gap) {
    if (!gap.member) return;
    *gap.member = new QSpacerItem(20, gap.height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // The layout owns the spacer from here on; the form's member only refers to it.
    into->addItem(*gap.member);
}

}  // namespace

QFrame* add_card_body(QWidget* card, Part<QFrame> frame, Part<QVBoxLayout> column, bool visible) {
    QFrame* body = make(frame, card);
    body->setVisible(visible);
    // The id selector keeps the rule to this frame: QLabel is a QFrame too, so a bare QFrame rule
    // would reach the labels inside.
    body->setStyleSheet(QStringLiteral("QFrame#%1{background:transparent;}").arg(QLatin1String(frame.name)));
    body->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(body);
    layout->setSpacing(10);
    layout->setObjectName(column.name);
    *column.member = layout;
    layout->setContentsMargins(0, 8, 0, 0);
    return body;
}

QLineEdit* add_input(QWidget* body, QBoxLayout* into, const BodyInput& input) {
    QLineEdit* edit = make(input.part, body);
    edit->setMinimumSize(QSize(0, 40));
    edit->setStyleSheet(QString::fromUtf8(input.sheet));
    if (input.password) edit->setEchoMode(QLineEdit::Password);
    into->addWidget(edit);
    return edit;
}

QLabel* add_message(QWidget* body, QBoxLayout* into, const BodyMessage& message) {
    QLabel* label = make(message.part, body);
    // Hidden explicitly, so showing the body later does not reveal the line with it.
    label->setVisible(false);
    label->setStyleSheet(QString::fromUtf8(message.sheet));
    if (message.word_wrap) label->setWordWrap(true);
    into->addWidget(label);
    return label;
}

QPushButton* add_large_button(QWidget* body, QBoxLayout* into, Part<QPushButton> button, const char* sheet) {
    QPushButton* made = make(button, body);
    made->setMinimumSize(QSize(0, 42));
    made->setStyleSheet(QString::fromUtf8(sheet));
    into->addWidget(made);
    return made;
}

QFrame* build_password_panel(QWidget* card, const PasswordPanel& panel) {
    QFrame* body = add_card_body(card, panel.frame, panel.column, false);
    QVBoxLayout* column = *panel.column.member;
    if (panel.subtitle.name) {
        QLabel* subtitle = make(panel.subtitle, body);
        subtitle->setStyleSheet(QString::fromUtf8(panel.subtitle_sheet));
        column->addWidget(subtitle);
    }
    QVBoxLayout* fields = panel.fields.name ? make(panel.fields) : column;
    for (const BodyInput& input : panel.inputs) add_input(body, fields, input);
    for (const BodyMessage& message : panel.messages) add_message(body, fields, message);
    add_gap(fields, panel.gap);
    add_large_button(body, fields, panel.go_ahead, sheets::kTealPill);
    add_large_button(body, fields, panel.leave, sheets::kGreyPill);
    add_gap(fields, panel.end);
    // A separate column has no parent until it is added here; otherwise the fields already stand
    // in the body's column.
    if (fields != column) column->addLayout(fields);
    return body;
}

}  // namespace gui
