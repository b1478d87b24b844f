/*
 * Builds the text sent to the analyst agent: fixed Russian instructions with the conversation and
 * the current draft placed between them. RenderPrompt appends the parts in one pass to a single
 * string, so the order of its statements is the order the agent reads. Scalar draft fields go
 * through one helper, while lists are laid out inline. Nothing is kept between calls, and the
 * result depends on the given TemplateData alone.
 */
#include <string>

#include "analyst/analyst.h"

namespace corvantis::analyst {

namespace {

// Fixed parts of the analyst prompt; the draft and the conversation are filled in between.
constexpr const char* kHead =
    "Ты — аналитик, который помогает пользователю сформулировать задачу для opencode — "
    "ИИ-агента, который пишет код.\n"
    "\n"
    "📋 **Твоя задача:**\n"
    "1. Пока какие-то поля задачи неясны — задавай уточняющие вопросы, не больше 3 за раз.\n"
    "2. Когда данных достаточно — предложи готовый черновик задачи.\n"
    "3. Если тема явно не про код или задача не подходит для opencode — прекрати диалог (abort).\n"
    "\n"
    "**Поля задачи:**\n"
    "| Поле | Описание |\n"
    "|---|---|\n"
    "| title | короткое название задачи, 1–4 слова |\n"
    "| goal | что именно нужно сделать |\n"
    "| repos | имена репозиториев на git-хостинге; для связанных репозиториев — все сразу |\n"
    "| why | зачем это нужно, причина и контекст |\n"
    "| ac | критерии приёмки: конкретный результат, который считается готовым |\n"
    "| steps | необязательно: задача, разбитая на этапы, — список {title, ac} с критерием на каждый этап |\n"
    "\n"
    "В JSON меняй только те поля, которые нужно изменить; остальные оставляй пустыми строками.\n"
    "\n"
    "**Фаза ответа (phase):**\n"
    "- ask — данных не хватает: задай до 3 вопросов в questions, черновик не меняй.\n"
    "- propose — черновика достаточно и ты вносишь изменения: заполни изменённые поля "
    "title, goal, repos, why, ac и кратко опиши их в chat_reply.\n"
    "- ready — черновик уже полный и менять нечего: все поля изменений пустые, в chat_reply — "
    "краткое резюме и просьба подтвердить; задачу можно отдавать агенту-разработчику.\n"
    "- abort — тема не про код или задача не подходит: phase abort и причина в abort_reason.\n";

// Narrows the phases described in kHead to propose or ready, so it has to follow that text.
constexpr const char* kForce =
    "\n"
    "⚠️ **Режим принудительного предложения**: пользователь попросил больше не задавать вопросов. "
    "Не задавай вопросов — сразу предложи черновик (phase propose или ready) из того, что уже известно.\n";

// The keys shown here correspond to fields of AnalystResponse; renaming one means changing the
// decoding too.
constexpr const char* kTail =
    "**Ответь строго JSON-объектом, без лишнего текста:**\n"
    "{\n"
    "  \"phase\": \"ask|propose|ready|abort\",\n"
    "  \"title\": \"заполняй, только если поле меняется\",\n"
    "  \"goal\": \"заполняй, только если поле меняется\",\n"
    "  \"repos\": [\"backend\", \"frontend\"],\n"
    "  \"why\": \"заполняй, только если поле меняется\",\n"
    "  \"ac\": \"заполняй, только если поле меняется\",\n"
    "  \"steps\": [{\"title\": \"первый этап\", \"ac\": \"критерий этапа\"}],\n"
    "  \"questions\": [\"Первый вопрос?\", \"Второй вопрос?\"],\n"
    "  \"chat_reply\": \"ответ пользователю, живым русским языком\",\n"
    "  \"abort_reason\": \"причина, если phase = abort\"\n"
    "}\n";

// An empty value is spelled out as unset: an empty title gives "  title: (не задано)". Other
// values go in verbatim, so later lines of a multi-line value are not indented.
void field(std::string& out, const char* name, const std::string& value) {
  out += "  ";
  out += name;
  out += ": ";
  out += value.empty() ? "(не задано)" : value;
  out += '\n';
}

}  // namespace

// No branch here fails, so the Result holds a string for any input, even an entirely empty draft.
base::Result<std::string> RenderPrompt(const TemplateData& d) {
  std::string out = kHead;
  if (d.Force) out += kForce;
  out += "\n**Переписка с пользователем:**\n";
  // Inserted unescaped; if it lacks a final newline, the one opening the next heading merely ends
  // its last line and no blank line separates them.
  out += d.History;
  out += "\n**Текущий черновик:**\n";
  field(out, "title", d.Title);
  field(out, "goal", d.Goal);
  if (!d.Repos.empty()) {
    out += "\n  repos:\n";
    for (const auto& r : d.Repos) out += "    - " + r + "\n";
  } else {
    out += "  repos: (не задано)\n";
  }
  field(out, "why", d.Why);
  field(out, "ac", d.AC);
  if (!d.Steps.empty()) {
    out += "\n  steps:\n";
    for (const auto& s : d.Steps) {
      out += "    - " + s.Title;
      // A step with title "API" and criterion "tests pass" becomes "    - API → tests pass";
      // without a criterion the arrow is dropped too.
      if (!s.AC.empty()) out += " → " + s.AC;
      out += '\n';
    }
  } else {
    out += "  steps: (не задано)\n";
  }
  // kTail has no leading newline, so this supplies the blank line before it.
  out += '\n';
  out += kTail;
  return out;
}

}  // namespace corvantis::analyst
