// Operations whose implementation has not landed yet answer here, each in one line.
