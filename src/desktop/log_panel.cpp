#include "desktop/log_panel.h"

#include <chrono>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/qt_text.h"

namespace corvantis::desktop {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

LogPanel::LogPanel(std::size_t viewLines, std::size_t budget) : logView_(viewLines, budget) {
  box_ = new QWidget;
  auto* col = new QVBoxLayout(box_);
  col->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  btn_ = new QPushButton(q(logView_.Caption()));
  btn_->setObjectName("logFilter");
  QObject::connect(btn_, &QPushButton::clicked, btn_, [this] { showFilterPopUp(); });
  top->addWidget(btn_);
  top->addStretch(1);
  col->addLayout(top);

  view_ = new QPlainTextEdit;
  view_->setObjectName("log");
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

LogPanel::~LogPanel() { delete box_.data(); }

void LogPanel::Append(const std::string& level, std::string text) {
  receive(ui::LogEntry{level, std::move(text)});
  drain();
}

void LogPanel::AppendBatch(std::deque<ui::LogEntry> batch) {
  for (auto& e : batch) receive(std::move(e));
  drain();
}

void LogPanel::receive(ui::LogEntry e) {
  inboxBytes_ += e.Text.size() + 1;
  inbox_.push_back(std::move(e));
  // Lines the budget would drop from the buffer at once need not go through it.
  while (inboxBytes_ > logView_.Buffer().MaxLen() && inbox_.size() > 1) {
    inboxBytes_ -= inbox_.front().Text.size() + 1;
    inbox_.pop_front();
  }
}

void LogPanel::drain() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  bool any = false;
  bool outOfTime = false;
  std::size_t n = 0;
  for (;;) {
    if (inbox_.empty()) {
      // Lines that came in meanwhile are taken here, not handed over one call after another.
      if (!source_) break;
      std::deque<ui::LogEntry> more = source_();
      if (more.empty()) break;
      for (auto& e : more) receive(std::move(e));
    }
    ui::LogEntry& e = inbox_.front();
    inboxBytes_ -= e.Text.size() + 1;
    any = logView_.Add(e.Level, std::move(e.Text)) || any;
    inbox_.pop_front();
    // A flood can hand over a great many lines at once; keep each turn short.
    if (++n % 128 == 0 && steady_clock::now() - start > milliseconds(3)) {
      outOfTime = true;
      break;
    }
  }
  if (any) {
    pending_ = true;
    scheduleFlush();
  }
  // Out of time, more may wait at the source too: it is asked again until it has nothing.
  if ((outOfTime || !inbox_.empty()) && !drainScheduled_) {
    drainScheduled_ = true;
    QTimer::singleShot(0, box_, [this] {
      drainScheduled_ = false;
      drain();
    });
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
  logView_.Refresh();
  pump();
}

void LogPanel::pump() {
  using namespace std::chrono;
  constexpr auto kSlice = milliseconds(4);
  constexpr std::size_t kChunk = 100;  // lines per step within a slice
  const auto start = steady_clock::now();
  QScrollBar* bar = view_->verticalScrollBar();
  const bool following = bar->value() >= bar->maximum() - 1;
  while (logView_.Pending() && steady_clock::now() - start < kSlice) {
    const ui::LogView::Step s = logView_.Next(kChunk);
    if (s.Clear) {
      view_->clear();
    }
    QTextCursor c(view_->document());
    c.beginEditBlock();
    if (s.RemoveTop > 0) {
      // Selected by position: stepping the cursor block by block asks the layout about every
      // block and costs far more than the removal itself.
      const int end = view_->document()->findBlockByNumber(static_cast<int>(s.RemoveTop)).position();
      c.setPosition(0);
      c.setPosition(end, QTextCursor::KeepAnchor);
      c.removeSelectedText();
    }
    if (s.Lines > 0) {
      c.movePosition(QTextCursor::End);
      c.insertText(QString::fromUtf8(s.Append.data(), static_cast<qsizetype>(s.Append.size())));
    }
    c.endEditBlock();
  }
  if (following) bar->setValue(bar->maximum());
  if (logView_.Pending() && !pumpScheduled_) {
    pumpScheduled_ = true;
    QTimer::singleShot(0, box_, [this] {
      pumpScheduled_ = false;
      pump();
    });
  }
}

void LogPanel::SetLevel(const std::string& level, bool on) {
  if (!logView_.SetLevel(level, on)) return;
  btn_->setText(q(logView_.Caption()));
  pump();
}

void LogPanel::showFilterPopUp() {
  if (!btn_->window()) return;
  auto* pop = new QFrame(btn_->window(), Qt::Popup);
  pop->setObjectName("logLevels");
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* col = new QVBoxLayout(pop);
  for (auto level : ui::kLogLevels) {
    const std::string name(level);
    auto* box = new QCheckBox(q(name), pop);
    box->setChecked(logView_.Shown(name));
    QObject::connect(box, &QCheckBox::toggled, box, [this, name](bool on) { SetLevel(name, on); });
    col->addWidget(box);
  }
  pop->move(btn_->mapToGlobal(QPoint(0, btn_->height())));
  pop->show();
}

}  // namespace corvantis::desktop
