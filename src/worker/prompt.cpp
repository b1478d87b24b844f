/*
 * Puts together the Russian prompts for the dev, reviewer and post-mortem agents by appending task
 * fields to fixed text. The three small helpers lay out optional fields, so a missing value leaves
 * a blank line instead of a bare label. The two feedback functions produce blocks that the dev
 * prompt appends as they are after its instructions. The review prompt numbers the criteria from 1
 * and names the JSON keys of the answer, so its wording has to agree with parseReviewVerdict and
 * criteriaOutcome, which read that answer. Nothing is kept between calls: the result depends on
 * the arguments alone.
 */
#include "worker/prompt.h"

#include <string_view>

namespace corvantis::worker {

namespace {

// "label + value" on its own line, or an empty line when the value is empty.
void fieldLine(std::string& out, const char* label, const std::string& value) {
  if (!value.empty()) {
    out += label;
    out += value;
  }
  out += '\n';
}

// An empty list shrinks to one blank line. Otherwise the block has a blank line on both sides:
// {"api", "web"} becomes an empty line, the label, "  - api", "  - web" and another empty line.
void repoList(std::string& out, const char* label, const std::vector<std::string>& repos) {
  if (repos.empty()) {
    out += '\n';
    return;
  }
  out += '\n';
  out += label;
  out += '\n';
  for (const auto& r : repos) out += "  - " + r + "\n";
  out += '\n';
}

// Unlike fieldLine, the label stands on a line of its own, because the criteria may run over
// several lines. The text goes in unchanged, with its own line breaks.
void acBlock(std::string& out, const char* label, const std::string& ac) {
  if (ac.empty()) {
    out += '\n';
    return;
  }
  out += label;
  out += '\n';
  out += ac;
  out += '\n';
}

}  // namespace

std::string RenderDevPrompt(const std::string& title, const std::string& goal,
                            const std::vector<std::string>& repos, const std::string& why,
                            const std::string& ac, const std::vector<storage::Step>& steps,
                            const std::vector<std::string>& reviewFeedback,
                            const std::string& branch) {
  // The fields are filled by position, and several of them are plain strings. Reordering
  // DevPromptData or this list could swap, say, goal and reason and still compile.
  DevPromptData d{title, goal, repos, why, ac, steps, reviewFeedback, branch};
  std::string out =
      "Ты — dev-агент пайплайна Corvantis: реализуй задачу ниже в указанном репозитории "
      "(или репозиториях).\n"
      "\n"
      "**Задача:**\n";
  fieldLine(out, "Название: ", d.Title);
  fieldLine(out, "Цель: ", d.Goal);
  repoList(out, "Репозитории (доступны как подпапки текущего каталога):", d.Repos);
  fieldLine(out, "Зачем: ", d.Why);
  acBlock(out, "Критерии готовности:", d.AC);
  if (d.Steps.empty()) {
    out += '\n';
  } else {
    out += "\n**Этапы (выполняй по порядку, у каждого свой критерий готовности):**\n";
    // One line per step, in the given order and without added numbers. A step titled "API" with
    // the criterion "returns 200" reads "API — готово, когда: returns 200"; without a criterion it
    // is just the title.
    for (const auto& s : d.Steps) {
      out += s.Title;
      if (!s.AC.empty()) out += " — готово, когда: " + s.AC;
      out += '\n';
    }
    out += '\n';
  }
  out +=
      "\n"
      "**Инструкции:**\n"
      "1. Рабочий каталог — общий корень, где все репозитории лежат по своим именам; правь файлы "
      "внутри нужного репозитория (./<имя репозитория>/...).\n"
      "   Связанные репозитории меняй согласованно.\n"
      "2. Напиши код, который реализует задачу.\n"
      "3. Убедись, что выполнены все критерии готовности.\n"
      "4. Пользуйся встроенными инструментами агента (чтение файлов, поиск, редактирование).\n"
      "5. Работай в feature-ветке " +
      d.Branch +
      " (она уже создана и выбрана) и закоммить изменения в эту ветку.\n"
      "6. Когда закончишь, верни краткий отчёт о том, что сделано.\n";
  // The blocks are joined without a separator. Those from reviewFeedbackText and
  // pullRequestFeedbackText start with their own two line breaks, which sets them off from the
  // instructions.
  for (const auto& fb : d.ReviewFeedback) out += fb;
  return out;
}

std::string RenderReviewPrompt(const std::string& branch, const std::string& ac, std::string diff,
                               const std::vector<std::string>& criteria, const std::string& checks) {
  // The fixed pieces are string views over literals, so their sizes are at hand for the reserve
  // below and the rules can be sliced without copying.
  static constexpr std::string_view intro =
      "Ты — reviewer в пайплайне Corvantis: строго и дотошно проверь работу dev-агента в "
      "feature-ветке **";
  static constexpr std::string_view acHead =
      "**.\n"
      "\n"
      "**Критерии готовности (AC):**\n";
  static constexpr std::string_view diffHead =
      "\n"
      "\n"
      "**Полный diff ветки (base...HEAD):**\n";
  static constexpr std::string_view rules =
      "\n"
      "\n"
      "ПРАВИЛА:\n"
      "1. Изучи весь diff целиком, а не только заголовки файлов; смотри на контекст изменений.\n"
      "2. Проверь безопасность, логические ошибки и баги, соответствие критериям готовности и "
      "качество кода.\n"
      "3. Строго применяй SOLID, в первую очередь — минимальную связанность компонентов "
      "(зависимость от абстракций, без циклических и лишних зависимостей, единственная "
      "ответственность).\n"
      "4. Любой критический дефект (безопасность или логика) или нарушение SOLID означает "
      "passed=false — это блокирующие замечания.\n"
      "5. Критические проблемы и нарушения SOLID выноси в отдельные списки; comments — только "
      "конкретные указания: где и как исправить.\n"
      "\n"
      "**Верни строго один JSON-объект без markdown-обрамления:**\n"
      "{\n"
      "  \"passed\": true|false,\n"
      "  \"critical_issues\": [],\n"
      "  \"solid_violations\": [],\n"
      "  \"comments\": []\n"
      "}";
  static constexpr std::string_view criteriaRule =
      "\n"
      "6. Ответь за каждый пронумерованный критерий готовности в criteria: n — его номер, met — "
      "выполнен ли он, note — чего не хватает (для невыполненного обязательно). Если хоть один "
      "критерий не выполнен, passed=false.";
  static constexpr std::string_view criteriaKey =
      ",\n"
      "  \"criteria\": [{\"n\": 1, \"met\": true, \"note\": \"…\"}]\n"
      "}";
  std::string acText;
  // With numbered criteria the raw ac text is not shown at all, so the reviewer sees one list
  // only. The number is the position plus 1, the same rule criteriaOutcome uses to match answers:
  // {"builds", "tests pass"} gives "1. builds" and "2. tests pass".
  if (criteria.empty()) {
    acText = ac;
  } else {
    for (size_t i = 0; i < criteria.size(); ++i) {
      if (i > 0) acText += '\n';
      acText += std::to_string(i + 1) + ". " + criteria[i];
    }
  }
  // The diff is let go as soon as it is in the prompt.
  std::string out;
  // An upper bound for every variant, so that appending a large diff does not reallocate and
  // briefly hold it twice. The 2 covers the line breaks before checks; a piece added to the prompt
  // belongs in this sum too.
  out.reserve(intro.size() + branch.size() + acHead.size() + acText.size() + diffHead.size() + diff.size() +
              rules.size() + criteriaRule.size() + criteriaKey.size() + checks.size() + 2);
  out += intro;
  out += branch;
  out += acHead;
  out += acText;
  if (!checks.empty()) {
    out += "\n\n";
    out += checks;
  }
  out += diffHead;
  out += diff;
  // Swapping with a temporary frees the buffer at the end of this statement, whereas clear() may
  // keep the capacity. It has to come after the diff was appended.
  std::string().swap(diff);
  // Without criteria the rules are used whole: five rules and an example object that is already
  // closed.
  if (criteria.empty()) {
    out += rules;
    return out;
  }
  // The criteria rule follows the fifth; the key joins the answer's object.
  const size_t rulesEnd = rules.find("\n\n**Верни");
  // The last "\n}" is the brace that closes the example object. It is cut off because criteriaKey
  // brings a comma, the new key and its own closing brace. Both search strings must remain in
  // rules: if the "**Верни" heading were not found, the second substr would start past the end and
  // throw.
  const size_t objectEnd = rules.rfind("\n}");
  out += rules.substr(0, rulesEnd);
  out += criteriaRule;
  out += rules.substr(rulesEnd, objectEnd - rulesEnd);
  out += criteriaKey;
  return out;
}

// The status is given twice, in the opening sentence and again as the final result ahead of the
// sessions. The sessions text is inserted unchanged, so its layout is up to the caller.
std::string RenderPostMortemPrompt(const std::string& title, const std::string& goal,
                                   const std::vector<std::string>& repos, const std::string& why,
                                   const std::string& ac, const model::Status& status,
                                   const std::string& sessions) {
  PostMortemPromptData d{title, goal, repos, why, ac, status, sessions};
  std::string out = "Ты — аналитик постмортема в пайплайне Corvantis. Задача завершилась неудачей (" +
                    d.Status +
                    "). Разбери сессии агентов dev и reviewer и кратко изложи, почему так случилось и "
                    "что сделать, чтобы это не повторилось.\n"
                    "\n"
                    "**Задача:**\n";
  fieldLine(out, "Название: ", d.Title);
  fieldLine(out, "Цель: ", d.Goal);
  repoList(out, "Репозитории:", d.Repos);
  fieldLine(out, "Зачем: ", d.Why);
  acBlock(out, "Критерии готовности (AC):", d.AC);
  out += "\n**Итоговый статус задачи:** " + d.Status + "\n";
  out += "\n**Сессии субагентов:**\n" + d.Sessions + "\n";
  // These are the keys RenderReviewPrompt asks the reviewer for. The analyst meets them in the raw
  // verdicts, so a key renamed there needs the same change here.
  out +=
      "\n"
      "Вердикт ревьюера — JSON: passed, critical_issues, solid_violations, comments и criteria — ответ "
      "за каждый пронумерованный критерий готовности (n — номер, met — выполнен ли, note — чего не "
      "хватает). Невыполненные критерии и их заметки показывают, на чём застряла работа.\n";
  out +=
      "\n"
      "Ответь простым текстом на русском языке, без JSON и без разметки, в таком виде:\n"
      "Почему так случилось:\n"
      "- <причина 1>\n"
      "- <причина 2>\n"
      "\n"
      "Что сделать, чтобы это не повторялось:\n"
      "- <рекомендация 1>\n"
      "- <рекомендация 2>";
  return out;
}

std::string reviewFeedbackText(const std::string& branch, const std::vector<std::string>& comments,
                               const std::vector<model::CriterionVerdict>& unmet) {
  if (comments.empty() && unmet.empty()) return "";
  std::string out = "\n\n⚠ РЕВЬЮ НЕ ПРОЙДЕНО по ветке " + branch +
                    ". Прочитай и исправь каждый пункт, затем закоммить повторно:\n";
  for (const auto& c : comments) {
    // Empty comments are skipped so that no bare dash appears as an item.
    if (!c.empty()) out += "- " + c + "\n";
  }
  if (!unmet.empty()) {
    out += "Не выполнены критерии готовности:\n";
    // Each item keeps the number the reviewer was shown, so gaps are normal: "- 2. tests pass — no
    // test for login" may be the first one. Met is not checked here; the caller passes only the
    // unmet verdicts.
    for (const auto& c : unmet) {
      out += "- " + std::to_string(c.N) + ". " + c.Text;
      if (!c.Note.empty()) out += " — " + c.Note;
      out += "\n";
    }
  }
  return out;
}

// There is no early return as in reviewFeedbackText: an empty list still yields the heading and
// the closing request, so call it only when there are comments.
std::string pullRequestFeedbackText(const std::string& branch, const std::vector<PullRequestComment>& comments) {
  std::string out = "\n\nЗамечания к pull request:\n";
  for (const auto& c : comments) {
    // Paths as the dev sees them: the repositories are folders of its working directory.
    std::string where = c.Repo;
    if (!c.Path.empty()) where += "/" + c.Path + (c.Line > 0 ? ":" + std::to_string(c.Line) : std::string());
    // A comment of several lines stays one item.
    std::string text;
    // Two spaces after each line break indent the following lines under the item's "- ", so a
    // second line that begins with a dash does not look like another comment.
    for (char ch : c.Text) {
      text += ch;
      if (ch == '\n') text += "  ";
    }
    out += "- " + c.Author + " (" + where + "): " + text + "\n";
  }
  out += "Учти каждое замечание в ветке " + branch +
         " (в ней уже есть прежние коммиты задачи — продолжай с них) и закоммить изменения.\n";
  return out;
}

}  // namespace corvantis::worker
