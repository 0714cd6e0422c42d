# Checks that the printed results shown in the docs are what R prints today.
#
#   Rscript dev/check-printed.R [FILE...]
#
# Without arguments it reads README.md, the vignettes (vignettes/*.Rmd) and
# the Rd files (man/*.Rd).  A code block that shows output is one whose
# lines include "#>" lines, in the convention of reprex and knitr: each
# "#>" line is a line of what the code before it prints.  The blocks are
#   - in Markdown and R Markdown, the fenced blocks opened by ```r, ```R or
#     ```{r ...} (for R Markdown, only those with eval = FALSE, since knitr
#     prints the others itself);
#   - in Rd files, \examples and every \preformatted block.
# Each file's blocks that show output run in order in one fresh R session
# with dravik attached, set.seed(1) at the start of each block and width
# 80.  Every top-level expression is evaluated and printed as at the
# console, its errors and warnings as reprex shows them ("Error in f(x):
# message", "Warning: message"), and its output is compared with the
# "#>" lines that follow it, up to the next line of code.  An expression
# whose lines carry the comment "# check-printed: skip" (one that runs long
# or needs another package, say) is not run, and its "#>" lines are not
# compared.  Prints each difference; exits with status 1 when there are any.

args <- commandArgs(trailingOnly = TRUE)
files <- if (length(args)) args else
  c("README.md", Sys.glob("vignettes/*.Rmd"), Sys.glob("man/*.Rd"))
skip_marker <- "# check-printed: skip"

# Code blocks of a Markdown file, as character vectors of lines.
markdown_blocks <- function(path, rmarkdown) {
  lines <- readLines(path, warn = FALSE)
  blocks <- list()
  starts <- integer()
  open <- NULL
  for (i in seq_along(lines)) {
    l <- lines[i]
    if (is.null(open)) {
      if (grepl("^\\s*```+\\s*(r|R)\\s*$", l) ||
          grepl("^\\s*```+\\s*\\{[rR]([ ,].*)?\\}\\s*$", l)) {
        chunk <- grepl("\\{", l)
        wanted <- !chunk || !rmarkdown ||
          grepl("eval\\s*=\\s*(FALSE|F)\\b", l)
        open <- list(start = i, fence = sub("^(\\s*```+).*", "\\1", l), wanted = wanted,
                     lines = character())
      }
    } else if (grepl("^\\s*```+\\s*$", l)) {
      if (open$wanted) {
        blocks[[length(blocks) + 1L]] <- open$lines
        starts <- c(starts, open$start + 1L)
      }
      open <- NULL
    } else {
      open$lines <- c(open$lines, l)
    }
  }
  list(blocks = blocks, starts = starts)
}

# \examples and \preformatted blocks of an Rd file, as text.
rd_blocks <- function(path) {
  rd <- tools::parse_Rd(path, permissive = TRUE)
  blocks <- list()
  walk <- function(x) {
    tag <- attr(x, "Rd_tag")
    if (!is.null(tag) && tag %in% c("\\examples", "\\preformatted")) {
      text <- paste(unlist(lapply(x, function(e) as.character(e))), collapse = "")
      blocks[[length(blocks) + 1L]] <<- strsplit(text, "\n", fixed = TRUE)[[1L]]
    } else if (is.list(x)) {
      for (e in x) walk(e)
    }
  }
  walk(rd)
  # Rd escapes in code: \\ for \, \% for %, \{ and \}.
  blocks <- lapply(blocks, function(b) gsub("\\\\([\\\\%{}])", "\\1", b))
  list(blocks = blocks, starts = rep(NA_integer_, length(blocks)))
}

is_output <- function(line) grepl("^\\s*#>", line)
strip_output <- function(line) sub("^\\s*#> ?", "", line)

# The expressions of a block with the lines they span and the output lines
# shown after each.
block_items <- function(lines) {
  code_at <- which(!is_output(lines))
  code <- lines
  code[!seq_along(lines) %in% code_at] <- "" # keep the line numbers
  exprs <- parse(text = code, keep.source = TRUE)
  refs <- attr(exprs, "srcref")
  items <- list()
  for (j in seq_along(exprs)) {
    first <- refs[[j]][1L]
    last <- refs[[j]][3L]
    nxt <- if (j < length(exprs)) refs[[j + 1L]][1L] - 1L else length(lines)
    shown <- integer()
    k <- last + 1L
    while (k <= nxt && (is_output(lines[k]) || !nzchar(trimws(lines[k])))) {
      if (is_output(lines[k])) shown <- c(shown, k)
      k <- k + 1L
    }
    items[[j]] <- list(expr = exprs[[j]], first = first, last = last,
                       text = lines[first:last], expected = strip_output(lines[shown]),
                       skip = any(grepl(skip_marker, lines[first:last], fixed = TRUE)))
  }
  items
}

# A condition as reprex and knitr show it: "Error in f(x): message", or
# "Error: message" when it comes from the top level.
condition_line <- function(kind, cond) {
  call <- conditionCall(cond)
  top <- is.null(call) || identical(call, quote(eval(expr, env)))
  paste0(kind, if (!top) paste0(" in ", deparse(call, nlines = 1L)), ": ",
         conditionMessage(cond), "\n")
}

# What the console prints for `expr`, evaluated in `env`.
console_output <- function(expr, env) {
  out <- utils::capture.output({
    res <- withCallingHandlers(
      tryCatch(withVisible(eval(expr, env)), error = function(e) {
        cat(condition_line("Error", e))
        NULL
      }),
      warning = function(w) {
        cat(condition_line("Warning", w))
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        cat(conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    if (!is.null(res) && res$visible) print(res$value)
  })
  out
}

# The check of one file, run in a fresh session (this script calls itself).
check_file <- function(path) {
  rd <- grepl("\\.Rd$", path)
  found <- if (rd) rd_blocks(path) else markdown_blocks(path, grepl("\\.[Rr]md$", path))
  differences <- 0L
  checked <- 0L
  env <- new.env(parent = globalenv())
  for (b in seq_along(found$blocks)) {
    lines <- found$blocks[[b]]
    if (!any(is_output(lines))) next
    items <- tryCatch(block_items(lines), error = function(e) {
      cat(sprintf("%s, block %d: does not parse: %s\n", path, b, conditionMessage(e)))
      differences <<- differences + 1L
      NULL
    })
    set.seed(1)
    for (item in items) {
      if (item$skip) next
      got <- console_output(item$expr, env)
      if (!length(item$expected)) next
      checked <- checked + 1L
      if (!identical(sub("\\s+$", "", got), sub("\\s+$", "", item$expected))) {
        differences <- differences + 1L
        where <- if (is.na(found$starts[b])) sprintf("block %d, line %d", b, item$first)
                 else sprintf("line %d", found$starts[b] + item$first - 1L)
        cat(sprintf("%s, %s:\n%s\n  shown:\n%s\n  printed:\n%s\n\n", path, where,
                    paste0("    ", item$text, collapse = "\n"),
                    paste0("    #> ", item$expected, collapse = "\n"),
                    paste0("    #> ", got, collapse = "\n")))
      }
    }
  }
  cat(sprintf("%s: %d printed result%s checked, %d different\n", path, checked,
              if (checked == 1L) "" else "s", differences))
  differences
}

if (identical(Sys.getenv("DRAVIK_CHECK_PRINTED_FILE"), "")) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
  status <- vapply(files, function(f) {
    env <- c("DRAVIK_CHECK_PRINTED_FILE" = f)
    system2(rscript, c("--vanilla", shQuote(script)),
            env = sprintf("%s=%s", names(env), shQuote(env)))
  }, integer(1))
  if (any(status != 0L)) {
    cat("Printed results differ from what R prints in:", files[status != 0L], "\n")
    quit(status = 1L)
  }
} else {
  options(width = 80, warn = 1)
  suppressPackageStartupMessages(library(dravik))
  quit(status = if (check_file(Sys.getenv("DRAVIK_CHECK_PRINTED_FILE")) > 0L) 1L else 0L)
}
