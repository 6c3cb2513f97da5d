"""Launchers and fixtures for the real servers the integration tests run against."""
