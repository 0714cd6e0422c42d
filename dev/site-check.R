# Opens every page of the website built by dev/site in headless Chromium,
# driven through the DevTools protocol (chromote), twice: over HTTP from a
# server on loopback started here (and ended by its PID), and as a file://
# URL, the way a site built locally is most often looked at.  It fails when,
# either way, a page
#   - logs a console message of level warning or error (from the page's
#     scripts or from the browser: a refused resource, a script's error),
#     or throws an uncaught exception;
#   - fails to load a resource (a network error or an HTTP status >= 400),
#     or asks for one from another host (the site must be self-contained);
#   - has a local link, image, script or stylesheet that does not resolve
#     (a file, or an anchor in the page it names), or an image that does not
#     decode;
#   - is a reference page whose examples did not run (no output, or an
#     error in it).
# Without python3 there is no server, and the pages are opened as files only.
# Before the site, the checker checks itself, both ways, on a page broken on
# purpose, which must fail in each of these ways; opened as a file it must
# also fail on a local script that carries an integrity attribute (which a
# browser cannot check for a file, and refuses).
#
#   Rscript dev/site-check.R SITE_DIR CHROMIUM
args <- commandArgs(trailingOnly = TRUE)
site <- normalizePath(args[1], mustWork = TRUE)
browser <- args[2]
for (p in c("chromote", "processx", "jsonlite")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("the browser check needs the R package ", p)
}

# --- what is served ---------------------------------------------------------
# www/site is the site; www/selftest holds the page broken on purpose.  www
# lies in this R session's temporary folder, which R removes when it ends,
# on an error too: a link to the site left in the source tree would make
# R CMD build's copy of the tree fail once the site is gone.
www <- tempfile("site-www-")
dir.create(file.path(www, "selftest"), recursive = TRUE)
invisible(file.symlink(site, file.path(www, "site")))
# A script that works, loaded with its correct integrity hash: fine over
# HTTP, refused from a file.
ok_js <- file.path(www, "selftest", "with-integrity.js")
writeLines("document.documentElement.dataset.integrityScript = 'ran';", ok_js)
sri_of <- function(f) {
  out <- system2("sh", c("-c", shQuote(sprintf("openssl dgst -sha384 -binary %s | base64 | tr -d '\\n'",
                                              shQuote(f)))), stdout = TRUE)
  paste0("sha384-", out)
}
writeLines(c(
  "<!DOCTYPE html><html><head><title>broken on purpose</title>",
  "<script src=\"missing.js\"></script></head><body>",
  "<a href=\"missing.html\">a link to nowhere</a> <a href=\"#nowhere\">an anchor to nowhere</a>",
  "<img src=\"missing.png\" alt=\"a missing image\">",
  "<div id=\"ref-examples\"><pre><code><span class=\"r-in\">stop()</span>",
  "<span class=\"r-err co\">#&gt; Error: deliberate</span></code></pre></div>",
  "<script>console.error('a deliberate console error');</script>",
  "<script>console.warn('a deliberate console warning');</script>",
  sprintf("<script src=\"with-integrity.js\" integrity=\"%s\"></script>", sri_of(ok_js)),
  "<script>throw new Error('a deliberate exception');</script>",
  "</body></html>"), file.path(www, "selftest", "broken.html"))

# The ways a page is opened: base is the URL of www, origin what every
# request of the site's must start with, root the folder that a path
# beginning with "/" names.
modes <- list(file = list(base = paste0("file://", utils::URLencode(www), "/"),
                          origin = "file://", root = "/"))
server <- NULL
python <- Sys.which("python3")
if (nzchar(python)) {
  for (attempt in 1:20) {
    port <- sample(20000:60000, 1)
    server <- processx::process$new(python, c("-m", "http.server", "--bind", "127.0.0.1",
                                              "--directory", www, port),
                                    stdout = "|", stderr = "|")
    up <- FALSE
    for (i in 1:50) {
      if (!server$is_alive()) break
      up <- tryCatch(suppressWarnings(length(readLines(
        sprintf("http://127.0.0.1:%d/selftest/broken.html", port), warn = FALSE)) > 0),
        error = function(e) FALSE)
      if (up) break
      Sys.sleep(0.1)
    }
    if (up) break
    if (server$is_alive()) server$kill()
    server <- NULL
  }
  if (!is.null(server)) {
    modes <- c(list(http = list(base = sprintf("http://127.0.0.1:%d/", port),
                                origin = sprintf("http://127.0.0.1:%d", port), root = www)),
               modes)
  }
}
if (is.null(server)) message("(no HTTP server on loopback: the pages are opened as file:// URLs only)")
# The browser asks the server's root for /favicon.ico on its own, whatever
# the page says; the site has none, and that request is not the page's.
auto_favicon <- function(u, mode) identical(u, paste0(mode$origin, "/favicon.ico"))

# --- the browser --------------------------------------------------------------
profile <- tempfile("chromium-profile-")
dir.create(profile)
flags <- c("--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
           "--disable-extensions", paste0("--user-data-dir=", profile))
# Chromium refuses to start as root with its sandbox on.
if (identical(unname(Sys.info()[["effective_user"]]), "root")) flags <- c(flags, "--no-sandbox")
chrome <- chromote::Chrome$new(path = browser, args = flags)
b <- chromote::Chromote$new(browser = chrome)
finish <- function() {
  try(b$close(), silent = TRUE)
  if (!is.null(server) && server$is_alive()) server$kill()
  unlink(profile, recursive = TRUE)
}

# The resolution of a page's local references: the files they name exist,
# and their anchors exist in the page they name.
ids_of <- function(file) {
  html <- paste(readLines(file, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  m <- regmatches(html, gregexpr("\\sid=\"[^\"]+\"", html))[[1]]
  sub("^\\sid=\"([^\"]+)\"$", "\\1", m)
}
local_problems <- function(page_file, refs, page_ids, mode) {
  out <- character()
  for (r in unique(refs)) {
    if (!nzchar(r) || grepl("^(mailto:|javascript:|data:|tel:)", r)) next
    if (grepl("^[a-z]+://", r) && !startsWith(r, mode$origin)) next # another host: not a local link
    target <- sub("^[a-z]+://[^/]*", "", r)
    frag <- if (grepl("#", target)) sub("^[^#]*#", "", target) else ""
    path <- sub("[?#].*$", "", target)
    if (!nzchar(path)) {
      file <- page_file
    } else {
      file <- if (startsWith(path, "/")) file.path(mode$root, path) else file.path(dirname(page_file), path)
      file <- utils::URLdecode(file)
      if (dir.exists(file)) file <- file.path(file, "index.html")
    }
    if (!file.exists(file)) {
      out <- c(out, paste("link: does not resolve:", r))
    } else if (nzchar(frag) && grepl("\\.html?$", file) &&
               !utils::URLdecode(frag) %in% (if (identical(file, page_file)) page_ids else ids_of(file))) {
      out <- c(out, paste("link: no anchor", paste0("#", frag), "in", basename(file), "for", r))
    }
  }
  out
}

dom_js <- "const ex = document.getElementById('ref-examples');
const sec = ex ? (/^H[1-6]$/.test(ex.tagName) ? ex.parentElement : ex) : null;
const within = q => sec ? Array.from(sec.querySelectorAll(q)) : [];
JSON.stringify({
  refs: Array.from(document.querySelectorAll('a[href]')).map(e => e.getAttribute('href'))
    .concat(Array.from(document.querySelectorAll('script[src], img[src], iframe[src]')).map(e => e.getAttribute('src')))
    .concat(Array.from(document.querySelectorAll('link[href]')).filter(e => e.rel !== 'canonical').map(e => e.getAttribute('href'))),
  broken_images: Array.from(document.images).filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.getAttribute('src')),
  ids: Array.from(document.querySelectorAll('[id]')).map(e => e.id),
  examples: !!sec,
  example_out: within('.r-out, .r-plt, .r-msg, .r-wrn').length,
  example_err: within('.r-err').map(e => e.textContent.slice(0, 200))
})"

# check_page(PAGE, MODE): the problems of one page (a path under www)
# opened one way, as "kind: what" strings.
check_page <- function(page, mode) {
  url <- paste0(mode$base, page)
  file <- file.path(www, page)
  s <- b$new_session(wait_ = TRUE)
  on.exit(try(s$close(), silent = TRUE))
  problems <- character()
  add <- function(x) problems <<- c(problems, x)
  requests <- list()
  s$Runtime$enable()
  s$Log$enable()
  s$Network$enable()
  # The page's own console calls: console.warn, console.error, and a failed
  # console.assert.
  s$Runtime$consoleAPICalled(callback_ = function(m) {
    if (m$type %in% c("warning", "error", "assert")) {
      add(paste0("console: ", m$type, ": ", paste(vapply(m$args, function(a)
        as.character(if (!is.null(a$value)) a$value else if (!is.null(a$description)) a$description
                     else a$type), ""), collapse = " ")))
    }
  })
  s$Runtime$exceptionThrown(callback_ = function(m) {
    d <- m$exceptionDetails
    add(paste("console: uncaught:", if (!is.null(d$exception$description)) d$exception$description
              else d$text))
  })
  # The browser's own messages (a refused or failed resource, a violation,
  # a deprecation), of level warning or error.
  s$Log$entryAdded(callback_ = function(m) {
    if (m$entry$level %in% c("warning", "error") && !auto_favicon(m$entry$url %||% "", mode))
      add(paste0("console: ", m$entry$level, ": ", m$entry$text, " ", m$entry$url %||% ""))
  })
  s$Network$requestWillBeSent(callback_ = function(m) {
    u <- m$request$url
    requests[[m$requestId]] <<- u
    if (!startsWith(u, mode$origin) && !grepl("^(data|blob|about):", u))
      add(paste("resource: from another host:", u))
  })
  s$Network$loadingFailed(callback_ = function(m) {
    if (!isTRUE(m$canceled)) {
      add(paste("resource: failed to load:", requests[[m$requestId]] %||% m$requestId,
                paste0("(", m$errorText, ")")))
    }
  })
  s$Network$responseReceived(callback_ = function(m) {
    if (!is.null(m$response$status) && m$response$status >= 400 && !auto_favicon(m$response$url, mode))
      add(paste("resource: HTTP", m$response$status, m$response$url))
  })
  loaded <- s$Page$loadEventFired(wait_ = FALSE, timeout_ = 60)
  s$Page$navigate(url, wait_ = FALSE)
  s$wait_for(loaded)
  # Scripts that run after the load event (KaTeX, the table of contents)
  # get a moment, during which the events above keep arriving.
  s$Runtime$evaluate("new Promise(r => setTimeout(() => r(1), 500))", awaitPromise = TRUE)
  dom <- jsonlite::fromJSON(s$Runtime$evaluate(dom_js, returnByValue = TRUE)$result$value)
  add(local_problems(file, unlist(dom$refs), unlist(dom$ids), mode))
  for (img in unlist(dom$broken_images)) add(paste("image: does not load or decode:", img))
  if (isTRUE(dom$examples)) {
    for (e in unlist(dom$example_err)) add(paste("examples: error output:", e))
    if (dom$example_out == 0 && !length(dom$example_err))
      add("examples: no output (the examples did not run)")
  }
  unique(problems)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

ok <- tryCatch({
  # --- the checker, on a page broken on purpose, each way ----------------------
  want <- c(console = "a deliberate console error", warning = "a deliberate console warning",
            uncaught = "deliberate exception", script = "missing.js", image = "missing.png",
            link = "missing.html", anchor = "#nowhere", examples = "examples: error output")
  kinds <- c("console:", "resource:", "link:", "image:", "examples:")
  selftest_ok <- TRUE
  for (m in names(modes)) {
    got <- check_page("selftest/broken.html", modes[[m]])
    w <- c(want, if (m == "file") c(integrity = "with-integrity.js"))
    seen <- vapply(w, function(x) any(grepl(x, got, fixed = TRUE)), logical(1))
    seen_kinds <- vapply(kinds, function(k) any(startsWith(got, k)), logical(1))
    # Over HTTP the script with its correct hash loads.
    wrong <- if (m == "http") grep("with-integrity.js", got, fixed = TRUE, value = TRUE)
    if (!all(seen) || !all(seen_kinds) || length(wrong)) {
      cat(sprintf("the browser check (%s) does not detect what it must, on a page broken on purpose:\n", m),
          paste(" missing:", c(names(w)[!seen], kinds[!seen_kinds])),
          paste(" reported wrongly:", wrong), "", sep = "\n")
      cat("it reported:", got, sep = "\n  ")
      selftest_ok <- FALSE
    } else {
      cat(sprintf("self-test (%s): the page broken on purpose fails in each way (%d problems found):\n",
                  m, length(got)))
      cat(paste0("    ", got), sep = "\n")
    }
  }
  if (!selftest_ok) {
    FALSE
  } else {
    # --- the site, every page, each way ------------------------------------------
    pages <- list.files(site, "\\.html$", recursive = TRUE)
    pages <- pages[!startsWith(pages, "deps/")]
    bad <- 0L
    for (p in pages) {
      for (m in names(modes)) {
        pr <- check_page(file.path("site", p), modes[[m]])
        cat(sprintf("%-40s %-5s %s\n", p, m, if (length(pr)) sprintf("%d problem(s)", length(pr)) else "ok"))
        if (length(pr)) {
          cat(paste0("    ", pr), sep = "\n")
          bad <- bad + 1L
        }
      }
    }
    cat(sprintf("%d pages opened %s in %s; %d openings with problems\n", length(pages),
                paste(names(modes), collapse = " and "), b$Browser$getVersion()$product, bad))
    bad == 0L
  }
}, finally = finish())
quit(save = "no", status = if (isTRUE(ok)) 0L else 1L)
