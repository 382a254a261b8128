"""Orrelum: IV curves and operating points of photovoltaic circuit hierarchies."""

__version__ = "0.1.0"
