SELECT id, nombre, categoria, precio, duracion_minutos, descripcion,
       indicaciones_previas, indicaciones_posteriores
FROM consultorio_servicios
WHERE activo = 1
ORDER BY nombre, id;
