/*
 * Builds the top-level window, ties its widgets to a ui::WindowModel and carries traffic between
 * the interface thread and other threads. Clicks go to the model, and typed text goes through
 * submit to the outbox and on to the message handler. Messages, events and log lines come in
 * through post, which queues a function for the interface thread, and the model draws through
 * canvas methods such as AddTab and Transcript. New prepares the application object and calls
 * build, which creates the widgets, before the window is used. handler_ and onQuit_ are read and
 * written under mu_; the widgets and the model belong to the interface thread.
 */
#include "desktop/window.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTextCharFormat>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include "base/text.h"
#include "desktop/application.h"
#include "desktop/log_panel.h"
#include "desktop/panels.h"
#include "desktop/qt_text.h"
#include "desktop/task_list.h"
#include "ui/commands.h"
#include "ui/texts.h"

namespace corvantis::desktop {

// The top-level window; closing its frame is the window's decision, not Qt's.
class Frame : public QWidget {
 public:
  std::function<void()> onClose;
  // Gets true only while the window is active and not minimised; it may get the same value several
  // times in a row.
  std::function<void(bool)> onActive;

 protected:
  void closeEvent(QCloseEvent* e) override {
    // The refused event keeps Qt from hiding the frame or counting it as closed; frameClosed then
    // decides what the user sees.
    e->ignore();
    if (onClose) onClose();
  }
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (onActive && (e->type() == QEvent::ActivationChange || e->type() == QEvent::WindowStateChange)) {
      onActive(isActiveWindow() && !isMinimized());
    }
  }
  void hideEvent(QHideEvent* e) override {
    QWidget::hideEvent(e);
    // Reports false whatever isActiveWindow() says at this moment, since a hidden window is not
    // being looked at.
    if (onActive) onActive(false);
  }
};

namespace {

// The dynamic property in which a tab's page carries its address. AddTab sets it, and tabIndex and
// currentAddress read it back, so no table of tab positions has to be kept in step.
constexpr char kAddress[] = "address";

// Paints the icon in memory, so no image file has to be found at run time.
QIcon appIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(42, 130, 218));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(40);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, "C");
  return QIcon(pm);
}

// Whether emoji can be drawn: some installed family is an emoji font.
bool emojiFont() {
  const QStringList families = QFontDatabase::families();
  return std::any_of(families.begin(), families.end(),
                     [](const QString& f) { return f.contains(QLatin1String("emoji"), Qt::CaseInsensitive); });
}

// The first pane's share of both: sizes of 300 and 700 give 0.3. A total of 0 gives 0.5 instead of
// a division by zero.
double splitOffset(const QSplitter* s) {
  const auto sizes = s->sizes();
  const double total = sizes.value(0) + sizes.value(1);
  return total > 0 ? sizes.value(0) / total : 0.5;
}

// The clamp keeps either pane from vanishing: a stored 0 becomes 0.05. If the sizes add up to 400,
// the total is taken as 10000 and an offset of 0.3 asks for 3000 and 7000, which the splitter
// scales to the room it has.
void setSplitOffset(QSplitter* s, double offset) {
  offset = std::clamp(offset, 0.05, 0.95);
  const auto sizes = s->sizes();
  int total = sizes.value(0) + sizes.value(1);
  if (total < 1000) total = 10000;  // before the first layout the sizes only carry the ratio
  const int first = static_cast<int>(offset * total + 0.5);
  s->setSizes({first, total - first});
}

}  // namespace

Window::Window(std::string appID, std::shared_ptr<ui::Store> store, Options opts)
    : appID_(std::move(appID)), store_(std::move(store)), opts_(std::move(opts)) {
  // guard_ belongs to the thread that creates it, so post delivers to that thread. Functions still
  // queued for it are discarded when it is deleted, which matters because they capture this
  // without owning the window.
  guard_ = new QObject;
}

Window::~Window() {
  // The loader goes first, since its callback posts through guard_, which is deleted below.
  loader_.reset();
  // Widgets may only be destroyed on the interface thread. Elsewhere (a last reference dropped
  // by another thread while the process ends) they are left to the process's end.
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
    // Each page leaving the tabs would report a new current tab into the half-cleared panels.
    if (tabs_) tabs_->blockSignals(true);
    // The chat panels delete their pages here, before the frame goes. The remaining panels are
    // destroyed as members after this body, when the frame has already deleted their widgets and
    // their QPointers are null.
    panels_.clear();
    delete tray_;
    delete win_;
    delete guard_;
    return;
  }
  // The panels would delete their widgets: leave them as well.
  (void)taskList_.release();
  (void)detail_.release();
  (void)state_.release();
  (void)logs_.release();
  for (auto& [addr, panel] : panels_) (void)panel.release();
}

// Widgets need an application object, so its failure is returned before a window is made.
base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                          Options opts) {
  auto app = EnsureApplication(appID);
  if (!app) return base::Fail(app.error());
  // A shared owner must exist before submit or Run is used, because both call shared_from_this.
  std::shared_ptr<Window> w(new Window(appID, std::move(store), std::move(opts)));
  w->build();
  return w;
}

// Wraps New in the signature the program calls, with the options left at their default, and hands
// the window on as its ui::Window base.
ui::WindowFactory Factory() {
  return [](const std::string& appID, std::shared_ptr<ui::Store> store) -> base::Result<std::shared_ptr<ui::Window>> {
    auto w = New(appID, std::move(store));
    if (!w) return base::Fail(w.error());
    return std::shared_ptr<ui::Window>(*w);
  };
}

// Runs fn later on guard_'s thread, even when the caller is already on it. Functions posted from
// one thread run in the order they were posted, and those posted before an event loop runs wait
// for it.
void Window::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(guard_, std::move(fn), Qt::QueuedConnection);
}

// The order matters: the panels come first because the layout takes their widgets, the loader
// comes before the model that keeps working with it, and restoreLayout comes last because it
// starts the model, which may then add tabs to widgets that are ready and connected.
void Window::build() {
  taskList_ = std::make_unique<TaskListPanel>();
  detail_ = std::make_unique<TaskDetailPanel>();
  state_ = std::make_unique<StatePanel>();
  logs_ = std::make_unique<LogPanel>();
  // The log panel may empty the batch this way before the function posted by OnLog runs, which
  // then finds fewer lines or none.
  logs_->SetSource([this] { return logBatch_.Take(); });
  // The callback only posts; results are taken and applied on the interface thread. It names
  // model_, which is created just below: the posted function cannot run until build has returned
  // to an event loop.
  loader_ = std::make_unique<ui::StoreLoader>(store_, [this] {
    post([this] { ui::StoreLoader::Apply(loader_->Take(), *model_); });
  });
  model_ = std::make_unique<ui::WindowModel>(static_cast<ui::Canvas&>(*this), *loader_);
  // Without an emoji font such marks would show as empty boxes. They are replaced before
  // restoreLayout starts the model, so no tab is drawn with the wrong ones.
  if (!emojiFont()) model_->SetMarks(ui::PlainMarks());

  win_ = new desktop::Frame;
  win_->setObjectName("corvantis");
  win_->setWindowTitle("Corvantis");
  win_->setWindowIcon(appIcon());
  win_->onClose = [this] { frameClosed(); };
  win_->onActive = [this](bool active) { model_->SetActive(active); };
  // A first size; restoreLayout replaces it when a geometry was saved.
  win_->resize(1100, 720);
  auto* outer = new QVBoxLayout(win_);
  outer->setContentsMargins(4, 4, 4, 4);

  hsplit_ = new QSplitter(Qt::Horizontal);
  hsplit_->setObjectName("splitH");
  hsplit_->setChildrenCollapsible(false);
  outer->addWidget(hsplit_);

  auto* left = new QWidget;
  auto* leftCol = new QVBoxLayout(left);
  leftCol->setContentsMargins(0, 0, 0, 0);
  leftCol->addWidget(taskList_->Widget(), 1);
  leftCol->addWidget(detail_->Widget());
  auto* quitBtn = new QPushButton(ThemeIcon("application-exit", QStyle::SP_DialogCloseButton), "Завершить");
  quitBtn->setObjectName("quit");
  QObject::connect(quitBtn, &QPushButton::clicked, quitBtn, [this] { quit(); });
  leftCol->addWidget(quitBtn);
  hsplit_->addWidget(left);

  vsplit_ = new QSplitter(Qt::Vertical);
  vsplit_->setObjectName("splitV");
  vsplit_->setChildrenCollapsible(false);
  auto* top = new QWidget;
  auto* topCol = new QVBoxLayout(top);
  topCol->setContentsMargins(0, 0, 0, 0);
  auto* newChat = new QPushButton(ThemeIcon("list-add", QStyle::SP_FileDialogNewFolder), "Новый чат");
  newChat->setObjectName("newChat");
  newChat->setToolTip("Ctrl+N");
  QObject::connect(newChat, &QPushButton::clicked, newChat, [this] { model_->NewChat(); });
  auto* newRow = new QHBoxLayout;
  newRow->addWidget(newChat);
  newRow->addStretch(1);
  topCol->addLayout(newRow);

  // The find bar, shown by Ctrl+F over the current transcript or the log.
  findBar_ = new QWidget;
  findBar_->setObjectName("findBar");
  auto* findRow = new QHBoxLayout(findBar_);
  findRow->setContentsMargins(0, 0, 0, 0);
  findText_ = new QLineEdit;
  findText_->setObjectName("findText");
  findText_->setPlaceholderText("Найти… (Enter — дальше, Esc — закрыть)");
  auto* prev = new QPushButton("↑");
  auto* next = new QPushButton("↓");
  auto* close = new QPushButton("✕");
  for (auto* b : {prev, next, close}) b->setFixedWidth(32);
  findRow->addWidget(findText_, 1);
  findRow->addWidget(prev);
  findRow->addWidget(next);
  findRow->addWidget(close);
  QObject::connect(findText_, &QLineEdit::returnPressed, findText_, [this] { find(false); });
  QObject::connect(next, &QPushButton::clicked, next, [this] { find(false); });
  QObject::connect(prev, &QPushButton::clicked, prev, [this] { find(true); });
  QObject::connect(close, &QPushButton::clicked, close, [this] { closeFind(); });
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), findBar_);
  // Escape closes the bar only while the focus is inside it; elsewhere in the window the key keeps
  // its usual meaning.
  esc->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(esc, &QShortcut::activated, findBar_, [this] { closeFind(); });
  findBar_->hide();
  topCol->addWidget(findBar_);

  tabs_ = new QTabWidget;
  tabs_->setObjectName("chatTabs");
  tabs_->setDocumentMode(true);
  tabs_->setTabsClosable(true);
  topCol->addWidget(tabs_, 1);
  vsplit_->addWidget(top);
  auto* bottom = new QTabWidget;
  bottom->setObjectName("bottomTabs");
  bottom->addTab(logs_->Widget(), "Логи");
  bottom->addTab(state_->Widget(), "Состояние");
  vsplit_->addWidget(bottom);
  // These numbers serve as a ratio, not as pixels, and restoreLayout sets both splitters again.
  vsplit_->setSizes({6000, 4000});
  hsplit_->addWidget(vsplit_);
  hsplit_->setSizes({5000, 5000});

  taskList_->OnPick([this](int64_t id) { model_->PickTask(id); });
  // Fires for the user's clicks, for ShowTab, when the first tab is added and when removing a tab
  // makes another one current. Once the last tab is gone the address is empty and there is nothing
  // to activate.
  QObject::connect(tabs_, &QTabWidget::currentChanged, tabs_, [this](int) {
    const chat::Address addr = currentAddress();
    if (addr.empty()) return;
    model_->ActivateTab(addr);
    if (auto it = panels_.find(addr); it != panels_.end()) it->second->FocusEntry();
  });
  QObject::connect(tabs_, &QTabWidget::tabCloseRequested, tabs_, [this](int i) {
    if (QWidget* page = tabs_->widget(i)) model_->CloseTab(page->property(kAddress).toString().toStdString());
  });

  auto shortcut = [this](const QKeySequence& keys, std::function<void()> fn) {
    // Owned by win_ and with the default context, the shortcut works wherever the focus is within
    // the window.
    auto* s = new QShortcut(keys, win_);
    QObject::connect(s, &QShortcut::activated, win_, [fn = std::move(fn)] { fn(); });
  };
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { model_->NewChat(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_W), [this] { model_->CloseTab(currentAddress()); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { quit(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { openFind(); });

  // A trayAvailable option, when given, replaces the system's answer, so a caller can choose how
  // closing the frame behaves.
  trayAvailable_ = opts_.trayAvailable ? opts_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  if (trayAvailable_) {
    // Closing the frame only hides the window; the tray brings it back.
    tray_ = new QSystemTrayIcon(appIcon());
    tray_->setToolTip("Corvantis");
    // A tray icon does not own its context menu, so the menu is made a child of win_ and goes with
    // it.
    auto* menu = new QMenu(win_);
    QObject::connect(menu->addAction("Открыть"), &QAction::triggered, menu, [this] { restore(); });
    QObject::connect(menu->addAction("Завершить"), &QAction::triggered, menu, [this] { quit(); });
    tray_->setContextMenu(menu);
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_, [this](QSystemTrayIcon::ActivationReason r) {
      // Other reasons are left out; a right click, for one, opens the menu.
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) restore();
    });
    QObject::connect(tray_, &QSystemTrayIcon::messageClicked, tray_, [this] { restore(); });
    tray_->show();
  }

  restoreLayout();
}

// Each value has a fallback for a first start: without a geometry the size from build stays, the
// splits become 0.3 and 0.6, and without stored levels the log panel keeps its own.
void Window::restoreLayout() {
  QSettings prefs(q(appID_), q(appID_));
  const QByteArray geometry = prefs.value("window.geometry").toByteArray();
  if (!geometry.isEmpty()) win_->restoreGeometry(geometry);
  setSplitOffset(hsplit_, prefs.value("split.h", 0.3).toDouble());
  setSplitOffset(vsplit_, prefs.value("split.v", 0.6).toDouble());
  // The key is tested because an empty value is a real choice: it splits into no names, so each
  // level is switched off. A missing key would otherwise look the same and hide the whole log.
  if (prefs.contains("log.levels")) {
    const QStringList shown = prefs.value("log.levels").toString().split(',', Qt::SkipEmptyParts);
    for (auto level : ui::kLogLevels) {
      const std::string name(level);
      logs_->SetLevel(name, shown.contains(q(name)));
    }
  }
  std::vector<int64_t> taskTabs;
  for (const QString& id : prefs.value("tabs.tasks").toString().split(',', Qt::SkipEmptyParts)) {
    // Text that is not a number converts to 0 and is dropped with the negative ids: "7,x,-2"
    // leaves the single tab 7.
    if (const qlonglong n = id.toLongLong(); n > 0) taskTabs.push_back(n);
  }
  model_->Start(taskTabs);
}

// Writes the keys restoreLayout reads. Names and ids are joined with commas, so a level's name
// must not contain one.
void Window::saveLayout() {
  QSettings prefs(q(appID_), q(appID_));
  prefs.setValue("window.geometry", win_->saveGeometry());
  prefs.setValue("split.h", splitOffset(hsplit_));
  prefs.setValue("split.v", splitOffset(vsplit_));
  QStringList shown;
  for (auto level : ui::kLogLevels) {
    if (logs_->Shown(std::string(level))) shown << q(std::string(level));
  }
  prefs.setValue("log.levels", shown.join(','));
  QStringList ids;
  for (int64_t id : model_->TaskTabs()) ids << QString::number(id);
  prefs.setValue("tabs.tasks", ids.join(','));
}

// Searches by address because positions shift when a tab closes. The result is -1 when no tab has
// it, and the callers then skip the tab.
int Window::tabIndex(const chat::Address& addr) const {
  const QString want = q(addr);
  for (int i = 0; i < tabs_->count(); ++i) {
    if (tabs_->widget(i)->property(kAddress).toString() == want) return i;
  }
  return -1;
}

chat::Address Window::currentAddress() const {
  QWidget* page = tabs_->currentWidget();
  return page ? page->property(kAddress).toString().toStdString() : chat::Address{};
}

// The model sees the text first and may refuse it by returning nothing. The user and address sent
// are those the model returned, and the message carries the trimmed text, while the model gets it
// as typed.
void Window::submit(const chat::Address& addr, const std::string& text) {
  auto s = model_->Submit(addr, text);
  if (!s) return;
  chat::Handler h;
  {
    // The handler is copied under the lock and used after its release, so OnMessage on another
    // thread waits only for the copy.
    std::lock_guard lk(mu_);
    h = handler_;
  }
  if (!h) return;
  // The router may hold its caller while its queue is full; the outbox waits instead of us.
  outbox_.Push(std::move(h), chat::Incoming{s->UserID, s->Address,
                                            chat::Message{std::string(base::TrimSpace(text)), {}, {}},
                                            shared_from_this()});
}

// Canvas.

void Window::AddTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) {
  auto panel = std::make_unique<ChatPanel>(
      ui::NewCommands([this, addr](const std::string& text) { submit(addr, text); }), [this, addr] {
        // The tab is looked up at each use, so the callback holds no pointer into the model that
        // closing the tab would leave dangling.
        const auto* t = model_->Find(addr);
        return t ? t->LastSent : std::string();
      });
  panel->SetBoundTask(boundTask);
  QWidget* page = panel->Page();
  // The address is set and the panel stored before addTab, because adding the first tab emits
  // currentChanged at once, and its handler reads the one and looks up the other.
  page->setProperty(kAddress, q(addr));
  panels_[addr] = std::move(panel);
  tabs_->addTab(page, q(caption));
}

// removeTab takes the page out without deleting it; erasing the panel then deletes the page. An
// unknown address changes nothing.
void Window::RemoveTab(const chat::Address& addr) {
  if (int i = tabIndex(addr); i >= 0) tabs_->removeTab(i);
  panels_.erase(addr);
}

void Window::SetTab(const chat::Address& addr, const std::string& caption, int64_t boundTask) {
  if (int i = tabIndex(addr); i >= 0) tabs_->setTabText(i, q(caption));
  if (auto it = panels_.find(addr); it != panels_.end()) it->second->SetBoundTask(boundTask);
}

void Window::ShowTab(const chat::Address& addr) {
  if (int i = tabIndex(addr); i >= 0) tabs_->setCurrentIndex(i);
  // Selecting a tab that is already current emits no signal, so the focus is set here as well.
  if (auto it = panels_.find(addr); it != panels_.end()) it->second->FocusEntry();
}

void Window::Transcript(const chat::Address& addr, const ui::RichText& whole, const ui::RichText* added) {
  if (auto it = panels_.find(addr); it != panels_.end()) it->second->Show(whole, added);
}

void Window::ShowDraft(const chat::Address& addr, const std::string& text) {
  if (auto it = panels_.find(addr); it != panels_.end()) it->second->ShowDraft(text);
}

void Window::SetTasks(const std::vector<storage::Task>& tasks, int64_t selected) {
  taskList_->SetTasks(tasks, selected);
}

void Window::SelectTask(int64_t id) { taskList_->Select(id); }

void Window::ShowDetail(const storage::Task* task) {
  if (task) {
    detail_->ShowTask(*task);
  } else {
    detail_->ShowEmpty();
  }
}

void Window::SetState(const std::string& text) { state_->SetText(text); }

void Window::AppendState(const std::string& line) { state_->Append(line); }

void Window::Notify(const std::string& title, const std::string& text) {
  // Without a tray the message is dropped. The display time is in milliseconds, and the system may
  // treat it as a hint.
  if (tray_) tray_->showMessage(q(title), q(text), appIcon(), 10000);
}

// Find.

namespace {

// Enough marks for any reading; a word in every line of a full log costs no more than this.
constexpr int kMaxFindMarks = 1000;

// Marks every match of text in view (none for an empty text); the current match stays the
// selection.
template <class View>
void markMatches(View* view, const QString& text) {
  QList<QTextEdit::ExtraSelection> marks;
  if (!text.isEmpty()) {
    QTextCharFormat mark;
    mark.setBackground(QColor(255, 226, 120));
    QTextCursor at(view->document());
    while (marks.size() < kMaxFindMarks) {
      // Each search goes on from the end of the last match, so matches do not overlap: "aa" in
      // "aaaa" is marked twice, not three times. With no flags given the search ignores case, as
      // find does.
      at = view->document()->find(text, at);
      if (at.isNull()) break;
      marks.push_back({at, mark});
    }
  }
  // Replaces the earlier marks, so an empty list removes them.
  view->setExtraSelections(marks);
}

void markMatchesIn(QWidget* w, const QString& text) {
  // Both view classes offer the same calls without a common base that declares them, hence the
  // casts and the template.
  if (auto* browser = qobject_cast<QTextBrowser*>(w)) {
    markMatches(browser, text);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
    markMatches(plain, text);
  }
}

}  // namespace

void Window::openFind() {
  // The old marks go before findIn_ may change to another view, where later calls would no longer
  // reach them.
  if (findIn_) markMatchesIn(findIn_, {});
  // Read before the bar takes the focus, which would hide whether the log had it. When the focus
  // is already in the bar, the current transcript is chosen.
  QWidget* focus = QApplication::focusWidget();
  QWidget* log = logs_->View();
  if (focus && (focus == log || log->isAncestorOf(focus))) {
    findIn_ = log;
  } else if (auto it = panels_.find(currentAddress()); it != panels_.end()) {
    findIn_ = it->second->Transcript();
  } else {
    findIn_ = nullptr;
  }
  findBar_->show();
  findText_->setFocus(Qt::ShortcutFocusReason);
  findText_->selectAll();
}

void Window::find(bool backward) {
  const QString text = findText_->text();
  if (text.isEmpty() || !findIn_) return;
  QTextDocument::FindFlags flags;
  if (backward) flags |= QTextDocument::FindBackward;
  // The match is selected, which highlights it; at the end the search starts over.
  auto search = [&](auto* view) {
    // A match moves the view's own cursor, so the next call goes on from there. After a miss the
    // cursor jumps to the opposite end for one more try: a single match is found again and again,
    // and with none the cursor stays at that end.
    if (view->find(text, flags)) return;
    view->moveCursor(backward ? QTextCursor::End : QTextCursor::Start);
    view->find(text, flags);
  };
  if (auto* browser = qobject_cast<QTextBrowser*>(findIn_)) {
    search(browser);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(findIn_)) {
    search(plain);
  }
  // Marked anew at each step, since the text may have changed since the last one.
  markMatchesIn(findIn_, text);
}

void Window::closeFind() {
  findBar_->hide();
  if (findIn_) markMatchesIn(findIn_, {});
  if (auto it = panels_.find(currentAddress()); it != panels_.end()) it->second->FocusEntry();
}

// Closing the frame does not end the event loop: the window is hidden or minimised, and Run goes
// on.
void Window::frameClosed() {
  saveLayout();
  if (tray_) {
    win_->hide();
  } else {
    // Without a tray a hidden window could not be brought back.
    win_->showMinimized();
  }
}

void Window::restore() {
  // show() would leave a minimised window minimised, while showNormal() would undo the size of a
  // maximised one.
  if (win_->isMinimized()) {
    win_->showNormal();
  } else {
    win_->show();
  }
  win_->raise();
  win_->activateWindow();
}

// Does not stop the event loop itself; that is up to the function given to SetOnQuit. It is called
// outside the lock, so it may call OnMessage or SetOnQuit without a deadlock.
void Window::quit() {
  saveLayout();
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onQuit_;
  }
  if (fn) fn();
}

// Channel.

void Window::OnMessage(chat::Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void Window::SetOnQuit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onQuit_ = std::move(fn);
}

// Blocks until the event loop ends and must be called on the interface thread, as it shows widgets
// and runs the application.
base::Error Window::Run(const base::ContextPtr& ctx) {
  restore();
  if (auto it = panels_.find(currentAddress()); it != panels_.end()) it->second->FocusEntry();
  // The context may outlive the window; a weak reference neither keeps the window alive nor
  // reaches it once it is gone.
  std::weak_ptr<Window> weak = shared_from_this();
  const uint64_t reg = ctx->OnDone([weak] {
    // Posted, because the stop may come from another thread or before exec has started, when a
    // direct exit would have no loop to end.
    if (auto w = weak.lock()) w->post([] { QCoreApplication::exit(0); });
  });
  QApplication::exec();
  if (reg) ctx->RemoveOnDone(reg);
  // What was typed and not yet handed over is not handled any more.
  outbox_.Close();
  // However the run ended (the quit button, a stop signal taken by the application, Close),
  // the layout is kept for the next start, and the window goes at once: the program may take a
  // few seconds more to stop its work, and a window that no longer answers should not stay.
  saveLayout();
  win_->hide();
  if (tray_) tray_->hide();
  return {};
}

// Returns at once. The loop ends when the posted function runs, and Run then saves the layout and
// hides the window.
base::Error Window::Close() {
  post([] { QCoreApplication::exit(0); });
  return {};
}

base::Error Window::Send(const base::ContextPtr&, const chat::Address& addr, const chat::Message& msg) {
  // The address and message are copied, since the caller's references may be gone when the
  // function runs. The result says only that the message was queued; the false tells the model it
  // did not come through Ask.
  post([this, addr, msg] { model_->Deliver(addr, msg, false); });
  return {};
}

void Window::Draft(const chat::Address& addr, const std::string& soFar) {
  // One hand-over per batch: a fast writer only replaces the text waiting for it.
  if (drafts_.Put(addr, soFar)) {
    // Three drafts for one tab arriving before this function runs cost one post, and the model
    // gets the last text alone.
    post([this] {
      for (const auto& [a, text] : drafts_.Take()) model_->Draft(a, text);
    });
  }
}

base::Error Window::Ask(const base::ContextPtr&, const chat::Address& addr, const chat::Message& msg) {
  // Queued like Send, with true as the mark of a question; the call does not wait for an answer.
  post([this, addr, msg] { model_->Deliver(addr, msg, true); });
  return {};
}

// View: each call hands its event to the interface thread.

void Window::OnTaskCreated(events::TaskCreated ev) {
  // The event is moved into the function, which outlives this call. Events posted from one thread
  // reach the model in their order.
  post([this, ev = std::move(ev)] { model_->TaskCreated(ev); });
}

void Window::OnTaskUpdated(events::TaskUpdated ev) {
  post([this, ev] { model_->TaskUpdated(ev); });
}

void Window::OnTaskDeleted(events::TaskDeleted ev) {
  post([this, ev] { model_->TaskDeleted(ev); });
}

void Window::OnTaskStatusChanged(events::TaskStatusChanged ev) {
  post([this, ev = std::move(ev)] { model_->TaskStatusChanged(ev); });
}

void Window::OnHistoryAppended(events::HistoryAppended ev) {
  post([this, ev = std::move(ev)] { model_->HistoryAppended(ev); });
}

void Window::OnTraceAppended(events::TraceAppended ev) {
  post([this, ev = std::move(ev)] { model_->TraceAppended(ev); });
}

void Window::OnAgentActivity(events::AgentActivity ev) {
  post([this, ev = std::move(ev)] { model_->AgentActivity(ev); });
}

void Window::OnLog(events::LogLine ev) {
  // One hand-over per batch: while one is pending, lines only join the batch.
  if (logBatch_.Add(std::move(ev.Level), std::move(ev.Text))) {
    // Takes what is waiting when it runs, so lines added after the post go along with it.
    post([this] { logs_->AppendBatch(logBatch_.Take()); });
  }
}

}  // namespace corvantis::desktop
