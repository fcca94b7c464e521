"""The check page: its source (check-page.html) and the step that builds
release/check.html from it (build_page)."""
