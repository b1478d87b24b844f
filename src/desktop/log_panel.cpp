#include "desktop/log_panel.h"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/texts.h"

namespace corvantis::desktop {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One entry is one line of the view: breaks inside a line become line separators, which wrap
// the same but keep the count of lines equal to the count of entries.
void keepOneLine(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.find_first_of("\r\n") == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += "\u2028";
    } else {
      out.push_back(c);
    }
  }
  text.swap(out);
}

}  // namespace

LogPanel::LogPanel() {
  selected_ = {{"error", true}, {"warning", true}, {"info", true}, {"debug", false}};

  box_ = new QWidget;
  auto* col = new QVBoxLayout(box_);
  col->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  btn_ = new QPushButton(QString::fromStdString(FilterCaption()));
  QObject::connect(btn_, &QPushButton::clicked, btn_, [this] { ShowFilterPopUp(); });
  top->addWidget(btn_);
  top->addStretch(1);
  col->addLayout(top);

  view_ = new QPlainTextEdit;
  view_->setReadOnly(true);
  view_->setUndoRedoEnabled(false);  // the history of a flood would outgrow the log itself
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setCenterOnScroll(false);
  col->addWidget(view_, 1);

  timer_ = new QTimer(box_);
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, box_, [this] { flush(); });
}

bool LogPanel::add(const std::string& level, std::string text) {
  const std::string lvl = ui::NormalizeLogLevel(level);
  keepOneLine(text);
  const bool dropped = buf_.Append(lvl, std::move(text));
  return selected_[lvl] || dropped;
}

void LogPanel::Append(const std::string& level, std::string text) {
  if (add(level, std::move(text))) {
    pending_ = true;
    scheduleFlush();
  }
}

void LogPanel::AppendBatch(std::deque<ui::LogEntry> batch) {
  ++batches_;
  bool any = false;
  for (auto& e : batch) any = add(e.Level, std::move(e.Text)) || any;
  if (any) {
    pending_ = true;
    scheduleFlush();
  }
}

void LogPanel::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  int64_t delay = kFlushMs - (nowMs() - lastFlush_);
  if (delay <= 0) delay = 1;
  timer_->start(static_cast<int>(delay));
}

void LogPanel::flush() {
  flushScheduled_ = false;
  if (!pending_) return;
  pending_ = false;
  lastFlush_ = nowMs();
  render();
}

void LogPanel::render() {
  ++refreshes_;
  QScrollBar* bar = view_->verticalScrollBar();
  const bool following = bar->value() >= bar->maximum() - 1;
  ui::LogBuffer::Delta d = buf_.RenderDelta(&selected_);
  if (d.full) {
    replaceAll(d.text);
  } else {
    removeTop(d.dropTop);
    appendLines(d.text);
  }
  if (following) bar->setValue(bar->maximum());
}

void LogPanel::removeTop(std::size_t lines) {
  if (lines == 0) return;
  if (lines >= lines_) {
    view_->clear();
    lines_ = 0;
    return;
  }
  QTextCursor c(view_->document());
  c.movePosition(QTextCursor::Start);
  c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(lines));
  c.removeSelectedText();
  lines_ -= lines;
}

void LogPanel::appendLines(const std::string& text) {
  if (text.empty()) return;
  const std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  QString body = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size() - 1));  // without the last break
  if (lines_ > 0) body.prepend(QLatin1Char('\n'));
  QTextCursor c(view_->document());
  c.movePosition(QTextCursor::End);
  c.insertText(body);
  lines_ += n;
}

void LogPanel::replaceAll(const std::string& text) {
  view_->clear();
  lines_ = 0;
  appendLines(text);
}

void LogPanel::SetLevel(const std::string& level, bool on) {
  auto it = selected_.find(level);
  if (it == selected_.end() || it->second == on) return;
  it->second = on;
  btn_->setText(QString::fromStdString(FilterCaption()));
  replaceAll(buf_.Render(&selected_));
  ++refreshes_;
  buf_.ResetRendered();
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

std::string LogPanel::FilterCaption() const {
  std::string names;
  int count = 0;
  for (auto level : ui::kLogLevels) {
    auto it = selected_.find(std::string(level));
    if (it == selected_.end() || !it->second) continue;
    if (count++) names += "+";
    names += level;
  }
  if (count == static_cast<int>(ui::kLogLevels.size())) return "Уровни: все";
  if (count == 0) return "Уровни: нет";
  return "Уровни: " + names;
}

QWidget* LogPanel::ShowFilterPopUp() {
  if (!btn_->window()) return nullptr;
  auto* pop = new QFrame(btn_->window(), Qt::Popup);
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* col = new QVBoxLayout(pop);
  for (auto level : ui::kLogLevels) {
    const std::string name(level);
    auto* box = new QCheckBox(QString::fromStdString(name), pop);
    box->setChecked(selected_[name]);
    QObject::connect(box, &QCheckBox::toggled, box, [this, name](bool on) { SetLevel(name, on); });
    col->addWidget(box);
  }
  pop->move(btn_->mapToGlobal(QPoint(0, btn_->height())));
  pop->show();
  return pop;
}

std::string LogPanel::Text() const { return view_->toPlainText().toStdString(); }

}  // namespace corvantis::desktop
