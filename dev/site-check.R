# Opens every page of the website built by dev/site in headless Chromium,
# driven through the DevTools protocol (chromote), and fails when a page
#   - logs a console error or throws an uncaught exception;
#   - fails to load a resource (a network error or an HTTP status >= 400),
#     or asks for one from another host (the site must be self-contained);
#   - has a local link, image, script or stylesheet that does not resolve
#     (a file, or an anchor in the page it names), or an image that does not
#     decode;
#   - is a reference page whose examples did not run (no output, or an
#     error in it).
# The pages are served over HTTP on loopback by a server started here (and
# ended by its PID); without python3 they are opened as file:// URLs.
# Before the site, the checker checks itself on a page broken on purpose,
# which must fail in each of these ways.
#
#   Rscript dev/site-check.R SITE_DIR CHROMIUM
args <- commandArgs(trailingOnly = TRUE)
site <- normalizePath(args[1], mustWork = TRUE)
browser <- args[2]
for (p in c("chromote", "processx", "jsonlite")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("the browser check needs the R package ", p)
}

# --- what is served ---------------------------------------------------------
# www/site is the site; www/selftest holds the page broken on purpose.
www <- file.path(dirname(site), "site-work", "www")
unlink(www, recursive = TRUE)
dir.create(file.path(www, "selftest"), recursive = TRUE)
invisible(file.symlink(site, file.path(www, "site")))
writeLines(c(
  "<!DOCTYPE html><html><head><title>broken on purpose</title>",
  "<script src=\"missing.js\"></script></head><body>",
  "<a href=\"missing.html\">a link to nowhere</a> <a href=\"#nowhere\">an anchor to nowhere</a>",
  "<img src=\"missing.png\" alt=\"a missing image\">",
  "<div id=\"ref-examples\"><pre><code><span class=\"r-in\">stop()</span>",
  "<span class=\"r-err co\">#&gt; Error: deliberate</span></code></pre></div>",
  "<script>console.error('a deliberate console error');</script>",
  "<script>throw new Error('a deliberate exception');</script>",
  "</body></html>"), file.path(www, "selftest", "broken.html"))

server <- NULL
base <- paste0("file://", www, "/")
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
  if (!is.null(server)) base <- sprintf("http://127.0.0.1:%d/", port)
}
if (is.null(server)) message("(no HTTP server on loopback: the pages are opened as file:// URLs)")
origin <- sub("^(https?://[^/]+|file://).*$", "\\1", base)
# The browser asks the server's root for /favicon.ico on its own, whatever
# the page says; the site has none, and that request is not the page's.
auto_favicon <- function(u) identical(u, paste0(origin, "/favicon.ico"))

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
local_problems <- function(page_file, refs, page_ids) {
  out <- character()
  for (r in unique(refs)) {
    if (!nzchar(r) || grepl("^(mailto:|javascript:|data:|tel:)", r)) next
    if (grepl("^[a-z]+://", r) && !startsWith(r, origin)) next # another host: not a local link
    target <- sub("^[a-z]+://[^/]*", "", r)
    frag <- if (grepl("#", target)) sub("^[^#]*#", "", target) else ""
    path <- sub("[?#].*$", "", target)
    if (!nzchar(path)) {
      file <- page_file
    } else {
      file <- if (startsWith(path, "/")) file.path(www, path) else file.path(dirname(page_file), path)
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

# check_page(URL, FILE): the problems of one page, as "kind: what" strings.
check_page <- function(url, file) {
  s <- b$new_session(wait_ = TRUE)
  on.exit(try(s$close(), silent = TRUE))
  problems <- character()
  add <- function(x) problems <<- c(problems, x)
  requests <- list()
  s$Runtime$enable()
  s$Log$enable()
  s$Network$enable()
  s$Runtime$consoleAPICalled(callback_ = function(m) {
    if (m$type %in% c("error", "assert")) {
      add(paste("console:", paste(vapply(m$args, function(a)
        as.character(if (!is.null(a$value)) a$value else if (!is.null(a$description)) a$description
                     else a$type), ""), collapse = " ")))
    }
  })
  s$Runtime$exceptionThrown(callback_ = function(m) {
    d <- m$exceptionDetails
    add(paste("console: uncaught:", if (!is.null(d$exception$description)) d$exception$description
              else d$text))
  })
  s$Log$entryAdded(callback_ = function(m) {
    if (identical(m$entry$level, "error") && !auto_favicon(m$entry$url %||% "")) add(paste("console:", m$entry$text, m$entry$url %||% ""))
  })
  s$Network$requestWillBeSent(callback_ = function(m) {
    u <- m$request$url
    requests[[m$requestId]] <<- u
    if (!startsWith(u, origin) && !grepl("^(data|blob|about):", u))
      add(paste("resource: from another host:", u))
  })
  s$Network$loadingFailed(callback_ = function(m) {
    if (!isTRUE(m$canceled)) {
      add(paste("resource: failed to load:", requests[[m$requestId]] %||% m$requestId,
                paste0("(", m$errorText, ")")))
    }
  })
  s$Network$responseReceived(callback_ = function(m) {
    if (!is.null(m$response$status) && m$response$status >= 400 && !auto_favicon(m$response$url))
      add(paste("resource: HTTP", m$response$status, m$response$url))
  })
  loaded <- s$Page$loadEventFired(wait_ = FALSE, timeout_ = 60)
  s$Page$navigate(url, wait_ = FALSE)
  s$wait_for(loaded)
  # Scripts that run after the load event (KaTeX, the table of contents)
  # get a moment, during which the events above keep arriving.
  s$Runtime$evaluate("new Promise(r => setTimeout(() => r(1), 500))", awaitPromise = TRUE)
  dom <- jsonlite::fromJSON(s$Runtime$evaluate(dom_js, returnByValue = TRUE)$result$value)
  add(local_problems(file, unlist(dom$refs), unlist(dom$ids)))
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
  # --- the checker, on a page broken on purpose ---------------------------------
  got <- check_page(paste0(base, "selftest/broken.html"), file.path(www, "selftest", "broken.html"))
  want <- c(console = "a deliberate console error", uncaught = "deliberate exception",
            script = "missing.js", image = "missing.png", link = "missing.html",
            anchor = "#nowhere", examples = "examples: error output")
  seen <- vapply(want, function(w) any(grepl(w, got, fixed = TRUE)), logical(1))
  kinds <- c("console:", "resource:", "link:", "image:", "examples:")
  seen_kinds <- vapply(kinds, function(k) any(startsWith(got, k)), logical(1))
  if (!all(seen) || !all(seen_kinds)) {
    cat("the browser check does not detect what it must, on a page broken on purpose:\n",
        paste(" missing:", c(names(want)[!seen], kinds[!seen_kinds])), "\n", sep = "\n")
    cat("it reported:", got, sep = "\n  ")
    FALSE
  } else {
    cat(sprintf("self-test: the page broken on purpose fails in each way (%d problems found):\n",
                length(got)))
    cat(paste0("    ", got), sep = "\n")

    # --- the site ---------------------------------------------------------------
    ref <- setdiff(list.files(file.path(site, "reference"), "\\.html$"), "index.html")
    art <- setdiff(list.files(file.path(site, "articles"), "\\.html$"), "index.html")
    pages <- c("index.html", "reference/index.html", file.path("reference", ref),
               "articles/index.html", file.path("articles", art), "news/index.html",
               "authors.html")
    pages <- pages[file.exists(file.path(site, pages))]
    bad <- 0L
    for (p in pages) {
      pr <- check_page(paste0(base, "site/", p), file.path(www, "site", p))
      cat(sprintf("%-40s %s\n", p, if (length(pr)) sprintf("%d problem(s)", length(pr)) else "ok"))
      if (length(pr)) {
        cat(paste0("    ", pr), sep = "\n")
        bad <- bad + 1L
      }
    }
    cat(sprintf("%d pages opened in %s; %d with problems\n", length(pages),
                b$Browser$getVersion()$product, bad))
    bad == 0L
  }
}, finally = finish())
quit(save = "no", status = if (isTRUE(ok)) 0L else 1L)
