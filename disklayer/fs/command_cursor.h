/* The command cursor of the repair menus: a text of comma-separated words
 * that each step consumes from the front. */
#ifndef RV_COMMAND_CURSOR_H
#define RV_COMMAND_CURSOR_H

#include <string.h>

/* 1 when words are left at *commands (commas before them skipped). */
static inline int commands_left(char **commands)
{
  if (commands == NULL || *commands == NULL)
    return 0;
  while (**commands == ',')
    (*commands)++;
  return **commands != '\0';
}

/* 1, with the cursor moved behind it, when the next word is word. */
static inline int take_command(char **commands, const char *word)
{
  const size_t n = strlen(word);
  if (!commands_left(commands) || strncmp(*commands, word, n) != 0)
    return 0;
  *commands += n;
  return 1;
}

#endif
