-- Plantilla: nutrition (Nutrición)
-- Versión: 1
-- Origen: la app de nutrición de la plataforma hospedada anterior (comidas con
-- nutrientes y emociones, y peso corporal); aquí es del usuario.
-- Fechas en milisegundos desde la época Unix; los días se agrupan en hora local.

CREATE TABLE IF NOT EXISTS nutrition (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tipo TEXT NOT NULL CHECK (tipo IN ('desayuno', 'comida', 'cena', 'snack', 'bebida')),
  descripcion TEXT NOT NULL CHECK (trim(descripcion) <> ''),
  calorias REAL NOT NULL DEFAULT 0 CHECK (typeof(calorias) = 'real' AND calorias >= 0),
  proteina REAL NOT NULL DEFAULT 0 CHECK (typeof(proteina) = 'real' AND proteina >= 0),
  carbohidratos REAL NOT NULL DEFAULT 0 CHECK (typeof(carbohidratos) = 'real' AND carbohidratos >= 0),
  grasas REAL NOT NULL DEFAULT 0 CHECK (typeof(grasas) = 'real' AND grasas >= 0),
  agua REAL CHECK (agua IS NULL OR (typeof(agua) = 'real' AND agua >= 0)),
  estadoEmocional TEXT CHECK (estadoEmocional IS NULL
    OR estadoEmocional IN ('estres', 'ansiedad', 'aburrimiento', 'felicidad', 'cansancio')),
  hambreNivel INTEGER CHECK (hambreNivel IS NULL OR hambreNivel IN (1, 2, 3, 4, 5)),
  saciedadNivel INTEGER CHECK (saciedadNivel IS NULL OR saciedadNivel IN (1, 2, 3, 4, 5)),
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS nutrition_fecha_idx ON nutrition (fecha DESC);

CREATE TABLE IF NOT EXISTS nutrition_peso_corporal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peso REAL NOT NULL CHECK (typeof(peso) = 'real' AND peso > 0),
  grasaCorporal REAL CHECK (grasaCorporal IS NULL
    OR (typeof(grasaCorporal) = 'real' AND grasaCorporal BETWEEN 0 AND 100)),
  musculo REAL CHECK (musculo IS NULL OR (typeof(musculo) = 'real' AND musculo >= 0)),
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS nutrition_peso_corporal_fecha_idx ON nutrition_peso_corporal (fecha DESC);
